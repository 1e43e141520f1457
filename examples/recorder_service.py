#!/usr/bin/env python3
"""A recorder service: accepts probes on a local socket (and optionally TCP) and records them.

Each probe gets its own tick file in the folder; probes that announce a threshold are kept in
blackbox mode and produce a capture only around an overrun. Stops cleanly on Ctrl+C or
SIGTERM, so that nothing buffered is lost.

    recorder_service.py --folder recordings --tcp-port 5555
"""
import argparse
import datetime
import signal
import sys
import time

import quorl


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", default="recordings", help="where tick files go (default recordings)")
    parser.add_argument("--socket", default="/tmp/quorl_recorder",
                        help="local socket to listen on (default /tmp/quorl_recorder)")
    parser.add_argument("--tcp-port", type=int, default=None, help="also listen on this TCP port")
    parser.add_argument("--tcp-address", default="", help="TCP address to bind (default: all)")
    parser.add_argument("--pre", type=float, default=120.0,
                        help="blackbox history kept before an overrun, s (default 120, at least 2)")
    parser.add_argument("--post", type=float, default=120.0,
                        help="blackbox recording after the last overrun, s (default 120, at least 2)")
    parser.add_argument("--poll-ms", type=float, default=1.0, help="pause between passes (default 1)")
    return parser.parse_args()


def main():
    args = parse_arguments()
    stop = []
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signal_number, lambda number, frame: stop.append(number))

    local = quorl.LocalListener(args.socket)
    try:
        local.listen(16)
    except RuntimeError as error:
        print(error, file=sys.stderr)  # names the socket and the cause
        return 1
    tcp = None
    if args.tcp_port is not None:
        tcp = quorl.TcpListener(args.tcp_address, args.tcp_port)
        try:
            tcp.listen(16)
        except RuntimeError as error:
            print(error, file=sys.stderr)  # names the address, the port and the cause
            return 1
    try:
        recorder = quorl.Recorder(args.folder, datetime.timedelta(seconds=args.pre),
                                  datetime.timedelta(seconds=args.post))
    except RuntimeError as error:
        print(f"cannot use {args.folder}: {error}", file=sys.stderr)
        return 1
    print(f"recording into {args.folder}, probes connect to {args.socket}"
          + (f" or TCP port {args.tcp_port}" if tcp else ""), flush=True)

    pause = args.poll_ms / 1000.0
    while not stop:
        recorder.accept(local)
        if tcp is not None:
            recorder.accept_tcp(tcp)
        recorder.process()
        time.sleep(pause)

    # Reading what has arrived, then closing the recorder, writes every pending byte and ends
    # the file of each probe still connected as a disconnect would.
    for _ in range(100):
        recorder.process()
    recorder.close()
    print("recorder stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

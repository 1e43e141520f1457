#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "core/abstract_io.h"

namespace quorl::python {

// The endpoint of a probe driven from Python: forwards everything to the socket it wraps, but
// waits for room without holding the interpreter lock, and lets Python run its signal handlers
// after every wait. So a recorder on another Python thread of the same process keeps draining
// while the probe waits for it, and Ctrl+C reaches a task whose recorder has stopped reading:
// the handler's exception (KeyboardInterrupt) leaves `wait_writable` as `nb::python_error`.
// The probe waits in slices of at most 100 ms, so a signal is seen within about that long.
// Called only by the probe, from Python methods, with the interpreter lock held.
class InterruptibleEndpoint final : public AbstractIO {
public:
    // Takes the wrapped endpoint's supported modes and current mode, so that the probe sees
    // the same mode (blocking or not) as on the bare endpoint.
    explicit InterruptibleEndpoint(std::unique_ptr<AbstractIO> inner)
        : AbstractIO(inner->supported_modes(), inner->mode()), inner_(std::move(inner)) {}

    long read(void* buffer, long size) override { return inner_->read(buffer, size); }
    long write(const void* data, long size) override { return inner_->write(data, size); }
    long try_write(const void* data, long size) override { return inner_->try_write(data, size); }

    std::error_code wait_writable(std::chrono::milliseconds timeout) override {
        std::error_code error;
        {
            nanobind::gil_scoped_release unlocked;
            error = inner_->wait_writable(timeout);
        }
        if (PyErr_CheckSignals() != 0) {
            throw nanobind::python_error();
        }
        return error;
    }

    std::error_code seek(long position) override { return inner_->seek(position); }
    std::error_code truncate(long length) override { return inner_->truncate(length); }
    std::error_code sync() override { return inner_->sync(); }
    long size() const override { return inner_->size(); }

protected:
    std::error_code do_open(access::Mode mode) override { return inner_->open(mode); }
    std::error_code do_close() override { return inner_->close(); }

private:
    // Closes itself when destroyed with this endpoint.
    std::unique_ptr<AbstractIO> inner_;
};

}  // namespace quorl::python

#pragma once

#include "abstract_io.h"

namespace quorl {

// An endpoint that discards what is written and reads nothing. The recorder writes a
// client's stream here when it must drop the data but keep serving the connection.
class NullIO final : public AbstractIO {
public:
    NullIO() : AbstractIO(access::Read | access::Write | access::ReadWrite) {}

    long read(void*, long) override { return 0; }
    long write(const void*, long) override { return 0; }
    std::error_code seek(long) override { return {}; }

protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }
};

}  // namespace quorl

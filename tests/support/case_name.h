#pragma once

#include <cctype>
#include <string>

namespace quorl::testing {

// A GoogleTest parameter name from free text: letters and digits kept, the rest "_".
inline std::string case_name(std::string text) {
    for (auto& c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return text;
}

// Names parameterised cases after their `what` field.
struct NameFromWhat {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return case_name(info.param.what);
    }
};

}  // namespace quorl::testing

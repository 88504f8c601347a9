// The camera's register map as the device layer knows it: one fixed label
// per register or memory address (its name and its address), put into every
// log line about an access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FQAPI {

// Number of labelled addresses, as the table holds them.
extern const size_t kGigeRegisterLabels;

// The label of `address`, or null when the map has none.  Pure: no log.
const char* FindGigeRegisterLabel(uint32_t address);

// The label of a register or memory address for a log line: resolve it in
// a statement of its own, then put text() into the line.  An address outside
// the map writes a Warning when it is resolved and names itself by its
// decimal text, kept in the object.  A lookup that logs must never run inside
// another log statement (the lines interleave and the logger's locks are
// taken in two orders), so text() answers only a named object:
//     const RegisterName name(addr);
//     LOG(ERROR) << Tag() << " ... reg_addr:" << name.text();
// while `LOG(ERROR) << RegisterName(addr).text()` does not compile.
class RegisterName {
public:
    explicit RegisterName(uint32_t address);
    const char* text() const& { return label_ != nullptr ? label_ : decimal_; }
    const char* text() const&& = delete;

private:
    const char* label_;
    char decimal_[12] = {};
};

}  // namespace FQAPI

#pragma once
// The access authority that decides which native commands a page may call.
// The application builds no grant in: the tables start empty, so as long as
// nothing adds a rule, every request a page could make is refused.

namespace lumivora {

class AccessControl {
public:
    bool has_grants() const { return false; }
};

}  // namespace lumivora

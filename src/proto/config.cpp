/*
 * Names each outbound kind with a string literal; a value outside the enumerators gives "Direct".
 */
#include "proto/config.hpp"

namespace corvanta::proto {

const char* OutboundProtocol::type_name() const {
    switch (kind) {
        case Kind::Direct: return "Direct";
        case Kind::Block: return "Block";
        case Kind::Socks5: return "Socks5";
        case Kind::Http: return "Http";
    }
    return "Direct";
}

}  // namespace corvanta::proto

// The one rule for showing a URL without its user name and password.
//
// The input read as one URL's text: where it parses, what is shown must
// parse to the same URL less its credentials. The input read as free text:
// the support bundle's scan over it must end; and where the whole text is
// one URL that parses with a password, holds none of the characters that
// end a URL in free text, and names the password once, the scan's result
// no longer holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support_bundle.hpp"
#include "url.hpp"

using namespace tolvek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = url::without_credentials(text);
    const auto parsed = url::parse(text);
    if (parsed) {
        const auto again = url::parse(shown);
        if (!again || again->href() != parsed->without_credentials().href()) std::abort();
    }
    const std::string stripped = strip_url_secrets(text);
    if (!parsed || text.find_first_of(std::string_view(" \t\n\r\f\v\"'`<>")) != std::string_view::npos)
        return 0;
    const std::string& password = parsed->password();
    if (password.size() < 4 || password.find('%') != std::string::npos) return 0;  // as written
    if (text.find(password) == text.rfind(password) && stripped.find(password) != std::string::npos) std::abort();
    return 0;
}

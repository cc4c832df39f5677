#include "eventlog/url.h"

#include <string>

#include "absl/strings/ascii.h"
#include "boost/url/parse.hpp"
#include "unicode/bytestream.h"
#include "unicode/idna.h"
#include "unicode/stringpiece.h"

namespace corvane {
namespace eventlog {
namespace {

namespace urls = boost::urls;

// One shared mapper; ICU's IDNA objects are safe to use from many threads.
const icu::IDNA* Uts46() {
  static const icu::IDNA* const idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    icu::IDNA* made = icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI |
            UIDNA_CHECK_CONTEXTJ,
        error);
    if (U_FAILURE(error)) {
      delete made;
      return static_cast<icu::IDNA*>(nullptr);
    }
    return made;
  }();
  return idna;
}

}  // namespace

absl::StatusOr<urls::url> ParseUploadUrl(absl::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) {
    return absl::InternalError("the URL does not parse");
  }
  // parse_uri gives a view of `text`; the result owns its bytes.
  urls::url url(*parsed);
  if (url.scheme_id() != urls::scheme::http &&
      url.scheme_id() != urls::scheme::https) {
    return absl::InternalError("the scheme is not http or https");
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return absl::InternalError("the URL has no host");
  }
  // After an authority the path is empty or begins with "/". The parser
  // takes a dotted quad that merely begins a host name ("127.0.0.1.example")
  // as the whole host and leaves the rest of the name as the path; such a
  // reading names another host than the text does.
  if (!url.encoded_path().empty() && url.encoded_path().front() != '/') {
    return absl::InternalError("the URL does not parse");
  }
  switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      break;
    case urls::host_type::name: {
      const std::string name = url.host_name();
      const icu::IDNA* idna = Uts46();
      if (idna == nullptr) {
        return absl::InternalError("host names cannot be mapped");
      }
      std::string ascii;
      icu::StringByteSink<std::string> sink(&ascii);
      icu::IDNAInfo info;
      UErrorCode error = U_ZERO_ERROR;
      idna->nameToASCII_UTF8(
          icu::StringPiece(name.data(), static_cast<int32_t>(name.size())),
          sink, info, error);
      if (U_FAILURE(error) || info.hasErrors() || ascii.empty()) {
        return absl::InternalError("the host name is not valid");
      }
      url.set_host_name(urls::string_view(ascii.data(), ascii.size()));
      break;
    }
    default:
      return absl::InternalError("the host is not a name or an IP");
  }
  return absl::StatusOr<urls::url>(std::move(url));
}

bool IsLoopbackHost(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return absl::AsciiStrToLower(url.host_name()) == "localhost";
    default:
      return false;
  }
}

}  // namespace eventlog
}  // namespace corvane

/*
 * Turns errno values and libcurl result codes into short phrases, with shared wording where the
 * two overlap: ETIMEDOUT and CURLE_OPERATION_TIMEDOUT both read "i/o timeout". pathError and
 * osError put the operation in front of the errno phrase and return the result as an Error. Codes
 * without a fixed phrase fall back to the text of the C library or of libcurl.
 */
#include "base/oserror.h"

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qm {

std::string errnoText(int errnum) {
  switch (errnum) {
    case ETIMEDOUT:
      return "i/o timeout";
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case EPERM:
      return "operation not permitted";
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ECONNRESET:
      return "connection reset by peer";
    case ENOSPC:
      return "no space left on device";
    case EEXIST:
      return "file exists";
    default:
      break;
  }
  char buf[256];
  // The GNU form of strerror_r returns the text's address and may leave buf unfilled, so the
  // returned pointer is read, not buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // Lowers the first letter only, to match the fixed phrases: "Is a directory" becomes "is a
  // directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(errnum)));
}

Error osError(std::string_view op, int errnum) {
  return Error(fmt::format("{}: {}", op, errnoText(errnum)));
}

std::string curlCodeText(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no such host";
    case CURLE_COULDNT_CONNECT:
      return "connection refused";
    case CURLE_OPERATION_TIMEDOUT:
      return "i/o timeout";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol scheme";
    case CURLE_SSL_CONNECT_ERROR:
      return "tls handshake failed";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate";
    // Both directions share the ECONNRESET wording, whatever the socket error beneath was.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "connection reset by peer";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_ABORTED_BY_CALLBACK:
      return "context canceled";
    case CURLE_WRITE_ERROR:
      return "write error";
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    default:
      return curl_easy_strerror(static_cast<CURLcode>(code));
  }
}

}  // namespace qm

/*
 * Runs one blocking HTTP request through libcurl and returns the answer as a value. Do sets up a
 * fresh transfer whose callbacks all receive the same Exchange: onHeader and onBody fill the
 * Response while onProgress watches the context, so cancellation can stop a transfer midway. An
 * HTTP error status is still a Response; only a transfer that fails gives an Error.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/oserror.h"
#include "base/text.h"

namespace qm::http {
namespace {

// Borrows objects that live in Do's frame, so it is valid only until Do returns.
struct Exchange {
  const Context* ctx;
  Response* res;
  std::size_t maxBody;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string& body = ex->res->body;
  if (body.size() < ex->maxBody) {
    // With maxBody 10 and 8 bytes held, a chunk of 5 adds 2 and sets truncated.
    std::size_t keep = std::min(len, ex->maxBody - body.size());
    body.append(data, keep);
    if (keep < len) ex->res->truncated = true;
  } else if (len > 0) {
    ex->res->truncated = true;
  }
  // Claims the whole chunk even when bytes were dropped; a smaller count would make curl abort the
  // transfer.
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (hasPrefix(line, "HTTP/")) {
    ex->res->headers.clear();  // a new answer (after 100 Continue) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names are stored in lower case, so look-ups must use it too; a repeated header keeps its
    // last value.
    ex->res->headers[toLower(trimSpace(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Do turns into the context's
  // error.
  return static_cast<Exchange*>(user)->ctx->canceled() ? 1 : 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte: a blank gives "%20", "/" gives "%2F", and a two-byte UTF-8 character
      // gives two escapes.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string escapeSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return escape(s);
}

Result<Response> Do(const Context& ctx, const Request& req) {
  // A function-local static: curl is set up once, even when several threads make the first call
  // together.
  static CurlGlobal global;
  if (auto e = ctx.err()) return fail(Error::wrap(*e, fmt::format("{} {}: %w", req.method, quote(req.url))));
  Response res;
  Exchange ex{&ctx, &res, req.maxBody};
  CURL* curl = curl_easy_init();
  if (!curl) return fail("http: cannot create a transfer");
  curl_slist* headers = nullptr;
  // curl copies each string, so the temporary may go; the list itself must last until the transfer
  // is over.
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as the answer, not followed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which would disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A cancelled request must not wait in clean-up for a name look-up that hangs; the resolver thread ends on
  // its own.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  // Without this curl never calls onProgress, and cancellation would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (!req.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // curl keeps only the pointer, so req.body must stay unchanged during the transfer. The
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string where = fmt::format("{} {}: %w", req.method, quote(req.url));
    // Wrapping the context's own error lets isContextEnd and stoppedBy recognise the stop.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Error::wrap(ctx.errOrCanceled(), where));
    return fail(Error::wrap(Error(curlCodeText(rc)), where));
  }
  res.status = static_cast<int>(status);
  return res;
}

}  // namespace qm::http

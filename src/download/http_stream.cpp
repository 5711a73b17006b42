#include "download/http_stream.h"

#include <charconv>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/oserror.h"
#include "base/text.h"
#include "base/url.h"

namespace qm::download {

namespace {
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
}  // namespace

std::string redactedURL(const std::string& url) {
  return url::redacted(url);
}

struct HTTPStream::Impl {
  Context ctx;
  HTTPClient client;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string method, url;
  std::map<std::string, std::string> headers;
  bool bodyStarted = false;  // the first block arrived and was held back
  bool paused = false;
  bool accepting = false;  // a sink takes the body
  bool done = false;
  CURLcode result = CURLE_OK;
  const Sink* sink = nullptr;
  std::optional<Error> sinkErr;

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Impl*>(user);
    std::size_t len = size * n;
    if (!s->accepting) {
      s->bodyStarted = true;
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (auto st = (*s->sink)(data, len); !st) {
      s->sinkErr = st.error();
      return 0;
    }
    return len;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    if (hasPrefix(line, "HTTP/")) {
      s->headers.clear();  // a new answer (after 100 Continue or a followed redirect) starts over
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = toLower(trimSpace(line.substr(0, colon)));
      // The first value counts, as a client reading one header would see it.
      s->headers.emplace(std::move(name), trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  Error transportError(const Error& cause) const {
    return Error::wrap(cause, fmt::format("{} {}: %w", toUpperAscii(method), quote(redactedURL(url))));
  }
  static std::string toUpperAscii(const std::string& s) { return toUpper(s); }

  // Runs the transfer until stop() holds or it ends; the context's end aborts it.
  qm::Status drive(const std::function<bool()>& stop) {
    auto reg = ctx.on_cancel([m = multi] { curl_multi_wakeup(m); });
    while (!done && !stop()) {
      if (ctx.canceled()) return fail(transportError(ctx.errOrCanceled()));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail(transportError(Error(curl_multi_strerror(mc))));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || stop()) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return fail(transportError(Error(curl_multi_strerror(mc))));
    }
    if (ctx.canceled() && !(done && result == CURLE_OK)) return fail(transportError(ctx.errOrCanceled()));
    if (done && result != CURLE_OK) {
      if (sinkErr) return fail(*sinkErr);
      return fail(transportError(Error(curlCodeText(result))));
    }
    return ok();
  }
};

HTTPStream::HTTPStream(const Context& ctx, const HTTPClient& client) : impl_(std::make_unique<Impl>()) {
  static CurlGlobal global;
  impl_->ctx = ctx;
  impl_->client = client;
}

HTTPStream::~HTTPStream() {
  if (impl_->multi && impl_->easy) curl_multi_remove_handle(impl_->multi, impl_->easy);
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
  curl_slist_free_all(impl_->headerList);
}

qm::Status HTTPStream::Open(const std::string& method, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  Impl& s = *impl_;
  s.method = method;
  s.url = url;
  if (auto e = s.ctx.err()) return fail(s.transportError(*e));
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (!s.multi || !s.easy) return fail(s.transportError(Error("cannot create a transfer")));
  for (const auto& [k, v] : headers) s.headerList = curl_slist_append(s.headerList, (k + ": " + v).c_str());
  CURL* c = s.easy;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, s.client.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A password in the address, or an Authorization header, stays with the host it was given for.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer must not wait in its cleanup for a name look-up that the resolver may keep trying
  // for tens of seconds; the look-up's thread ends on its own and frees what it holds.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.headerList);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Impl::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Impl::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  // Larger receive blocks than the usual 32 KiB: on loopback 512 KiB cut the time for 1 GiB by a third.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (!s.client.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.client.CAFile.c_str());
  if (s.client.Timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.client.Timeout.count()));
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_multi_add_handle(s.multi, c);
  Status st = s.drive([&s] { return s.bodyStarted; });
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (!st) {
    // A redirect that may not be followed (to another scheme, or one too many) is the answer, as it would be
    // without following: the caller sees its status, and its body is not wanted.
    bool refusedRedirect = s.done && !s.sinkErr && !s.ctx.canceled() && code >= 300 && code < 400 &&
                           (s.result == CURLE_UNSUPPORTED_PROTOCOL || s.result == CURLE_TOO_MANY_REDIRECTS);
    if (!refusedRedirect) return st;
    s.result = CURLE_OK;
  }
  status_ = static_cast<int>(code);
  return ok();
}

std::string HTTPStream::header(const std::string& lowerName) const {
  auto it = impl_->headers.find(lowerName);
  return it == impl_->headers.end() ? std::string() : it->second;
}

std::int64_t HTTPStream::contentLength() const {
  std::string v = header("content-length");
  std::int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

qm::Status HTTPStream::ReadBody(const Sink& sink) {
  Impl& s = *impl_;
  if (s.done) return s.result == CURLE_OK ? ok() : fail(s.transportError(Error(curlCodeText(s.result))));
  s.sink = &sink;
  s.accepting = true;
  if (s.paused) {
    s.paused = false;
    // Unpausing hands over the held-back block at once, through the sink.
    curl_easy_pause(s.easy, CURLPAUSE_CONT);
    if (s.sinkErr) return fail(*s.sinkErr);
  }
  return s.drive([] { return false; });
}

}  // namespace qm::download

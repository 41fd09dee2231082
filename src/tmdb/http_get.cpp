/*
 * Performs one blocking HTTP GET through libcurl's multi interface, so that a stop request can
 * interrupt a transfer already under way. HttpGet drives the handles in a loop on the calling
 * thread, and onBody writes arriving bytes through a Sink into the HttpAnswer on HttpGet's stack.
 * A flag in the Sink later separates a transfer that onBody cut short from one that really failed.
 */
#include "tmdb/http_get.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "util/version.hpp"

namespace tivel::tmdb {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  CURL* easy = nullptr;
  std::size_t maxBody = 0;
  HttpAnswer* answer = nullptr;
  bool stoppedOnPurpose = false;  // we ended the transfer: other status or body limit
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Only a 200 body is ever used; do not let a peer hold us with the rest.
    sink->stoppedOnPurpose = true;
    // A count other than n makes libcurl end the transfer with CURLE_WRITE_ERROR, which HttpGet
    // accepts as an answer because the flag is set.
    return 0;
  }
  std::string& body = sink->answer->body;
  // One byte past the limit is kept to tell a full body from an oversize one. With maxBody 10 and
  // 8 bytes held, room is 3: a chunk of 2 fits exactly, a chunk of 5 adds 3 and stops at 11.
  const std::size_t room = sink->maxBody + 1 - body.size();
  if (n >= room) {
    body.append(data, room);
    if (body.size() > sink->maxBody) {
      sink->answer->oversize = true;
      sink->stoppedOnPurpose = true;
      return 0;
    }
    return n;
  }
  body.append(data, n);
  return n;
}

}  // namespace

Result<HttpAnswer> HttpGet(const std::string& url, const GetOptions& options, std::stop_token stop) {
  globalInit();
  if (stop.stop_requested()) return Fail("context canceled");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail("no se pudo preparar la conexión");

  HttpAnswer answer;
  Sink sink{easy.get(), options.maxBody, &answer};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : options.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return Fail("no se pudo preparar la conexión");
    (void)headers.release();
    // Appending to a non-empty list returns the same head, so without the release above this reset
    // would free the list it is taking.
    headers.reset(next);
  }

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string agent = "tivel/" + std::string(kVersion);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Fail("no se pudo preparar la conexión");
  // Atomic because the callback runs on whichever thread requests the stop. It is set before the
  // wakeup, so the loop sees it once the poll returns.
  std::atomic<bool> cancelled = false;
  CURLcode result = CURLE_OK;
  {
    // A cancellation wakes the poll at once instead of at its next timeout.
    std::stop_callback onStop(stop, [&] {
      cancelled = true;
      curl_multi_wakeup(multi.get());
    });
    int running = 1;
    while (true) {
      if (cancelled) break;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // The transfer's own result comes only in this message, and must be read before the handle is
    // removed, which discards it.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (cancelled) return Fail("context canceled");

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  if (result == CURLE_OK) return answer;
  if (result == CURLE_WRITE_ERROR && sink.stoppedOnPurpose) return answer;
  if (answer.status == 200) {
    // Headers arrived but the body broke off (reset, time limit).
    answer.readError = true;
    return answer;
  }
  // A 404 whose body stalls until the time limit still counts, since its status is known; only
  // status 0, no response at all, fails below.
  if (answer.status != 0 && answer.status != 200) return answer;
  return Fail(curl_easy_strerror(result));
}

}  // namespace tivel::tmdb

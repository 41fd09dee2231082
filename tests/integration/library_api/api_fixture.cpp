/*
 * Runs the HTTP server inside the test process on a loopback port and drives it with libcurl. The
 * suite's set-up makes one clip and one fake TMDB server, shared by its tests, and points the
 * service at the fake through the environment. SetUp then opens a store, adds a user, starts the
 * server and logs in; the cookie and CSRF token from that login go out with each Call that asks
 * for the session. Tests can also reach past the API, to the store and the media directory, to
 * prepare or check state.
 */
#include "api_fixture.hpp"

#include <crypt.h>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <curl/curl.h>

namespace tivel::testing {

namespace fs = std::filesystem;

FakeHttp* ApiTest::tmdb_ = nullptr;
std::string ApiTest::clip_;

namespace {

std::mutex answerMu;
// The fake's handler is installed once per suite and looks here at each request, so a test changes
// the reply without restarting the fake.
FakeHttp::Answer tmdbAnswer;  // guarded by answerMu
TempDir* suiteDir = nullptr;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secreto-de-prueba";

// A cheap bcrypt hash (cost 4); the login compares with whatever cost the
// stored hash names.
std::string hashPassword(const char* password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null source of random bytes with length 0 makes the library draw the salt from the system.
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  // crypt_r needs this structure zeroed before its first use. Its result points into the
  // structure, so it is copied into a string before returning.
  crypt_data data{};
  const char* h = crypt_r(password, salt, &data);
  return h ? std::string(h) : std::string();
}

// libcurl may deliver one body in several pieces, so each is appended. Returning any other count
// than the one received would abort the transfer.
std::size_t onBody(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Called once per header line. "Content-Type: video/mp2t\r\n" is stored as "content-type" with
// "video/mp2t"; the status line and the closing blank line have no colon and are skipped. Lookups
// must use lower case, and a repeated header keeps its last value.
std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* out) {
  std::string line(p, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

}  // namespace

void ApiTest::SetUpTestSuite() {
  // Done before the fake and the server exist, since libcurl's global set-up may not be
  // thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  suiteDir = new TempDir();
  clip_ = (suiteDir->path() / "clip.mp4").string();
  const std::string cmd = "/opt/tivel-247/bin/ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x36:rate=10 "
                          "-t 1 -c:v mpeg4 -y '" + clip_ + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The answer is copied out while the lock is held, so a test may replace it during a request.
  tmdb_ = new FakeHttp([](const FakeHttp::Seen&) {
    std::lock_guard lock(answerMu);
    return tmdbAnswer;
  });
  // Read once by the service on first use, as at start.
  setenv("TIVEL_TMDB_API_URL", (tmdb_->URL() + "/3/").c_str(), 1);
  setenv("TIVEL_TMDB_IMAGE_URL", (tmdb_->URL() + "/t/p/").c_str(), 1);
}

void ApiTest::SetTmdbAnswer(FakeHttp::Answer answer) {
  std::lock_guard lock(answerMu);
  tmdbAnswer = std::move(answer);
}

void ApiTest::TearDownTestSuite() {
  // A failed clip leaves tmdb_ null, and deleting null does nothing. Clearing the pointers keeps a
  // later suite from seeing freed objects.
  delete tmdb_;
  tmdb_ = nullptr;
  delete suiteDir;
  suiteDir = nullptr;
}

void ApiTest::SetUp() {
  // The answer outlives a test, so each one starts again from an empty JSON object.
  SetTmdbAnswer(FakeHttp::Answer{200, "{}"});
  data_ = (tmp_.path() / "data").string();
  fs::create_directories(tmp_.path() / "media");
  // canonical fails on a path that does not exist, so the directory is made first.
  media_ = fs::canonical(tmp_.path() / "media").string();
  auto store = Store::Open(data_);
  ASSERT_TRUE(store) << store.error().message;
  store_ = std::move(*store);
  {
    // The block gives the connection back before the server starts on the same store.
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO users(username,password) VALUES(?,?)", kUser, hashPassword(kPassword)));
  }
  server_ = http::NewServer(*store_, 0, media_, false, PublicURL());
  // Port 0 lets the system pick a free port; the real one is read from the listener below and must
  // be in url_ before the first Call.
  auto listener = http::Listener::Start(*server_, http::ListenOptions{"127.0.0.1", 0, 2});
  ASSERT_TRUE(listener) << listener.error().message;
  listener_ = std::move(*listener);
  url_ = "http://127.0.0.1:" + std::to_string(listener_->Port());

  const nlohmann::json login = {{"username", kUser}, {"password", kPassword}};
  // No cookie or token exists yet, so the session headers are left out and the content type is
  // given by hand.
  HttpReply r = Call("POST", "/api/login", login.dump(), false, {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  csrf_ = r.Json().at("csrf").get<std::string>();
  const std::string& setCookie = r.headers["set-cookie"];
  cookie_ = setCookie.substr(0, setCookie.find(';'));
  ASSERT_TRUE(cookie_.starts_with("tivel_session=")) << setCookie;
}

// Goes in reverse of SetUp: first no more requests, then the manager, then the server, and last
// the store that the server was given by reference. The checks cover a SetUp that stopped at a
// failed assertion.
void ApiTest::TearDown() {
  if (listener_) (void)listener_->Shutdown(std::chrono::seconds(10));
  listener_.reset();
  if (server_) server_->manager.Shutdown();
  server_.reset();
  store_.reset();
}

HttpReply ApiTest::Call(const std::string& method, const std::string& target, const std::string& body, bool session,
                        const std::vector<std::string>& headers) {
  HttpReply reply;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  if (session) {
    list = curl_slist_append(list, ("Cookie: " + cookie_).c_str());
    list = curl_slist_append(list, ("X-CSRF-Token: " + csrf_).c_str());
    list = curl_slist_append(list, "Content-Type: application/json");
  }
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  const std::string url = url_ + target;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty POST or PUT still gets a body, of length 0. libcurl does not copy the bytes, so
  // `body` must live until the transfer ends; the explicit size lets it contain zero bytes.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A transport error marks the test as failed but does not stop it; without a response the status
  // is 0.
  const CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << target;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return reply;
}

// Gives up after `ms` milliseconds, closing the connection on the server in mid-reply. The target
// must take longer than that: a reply that completes in time fails the expectation.
void ApiTest::CallAndHangUp(const std::string& target, long ms) {
  CURL* h = curl_easy_init();
  curl_slist* list = curl_slist_append(nullptr, ("Cookie: " + cookie_).c_str());
  std::string sink;
  const std::string url = url_ + target;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OPERATION_TIMEDOUT);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
}

std::string ApiTest::Media(const std::string& rel) const { return media_ + "/" + rel; }

// Each call makes an independent copy of the suite's clip, so a test may change or delete it; a
// file already at `rel` is replaced.
std::string ApiTest::Clip(const std::string& rel) const {
  const fs::path target = fs::path(media_) / rel;
  fs::create_directories(target.parent_path());
  fs::copy_file(clip_, target, fs::copy_options::overwrite_existing);
  return target.string();
}

int ApiTest::Events(const std::string& kind) {
  auto conn = store_->Lock();
  auto n = conn->QueryInt("SELECT COUNT(*) FROM events WHERE kind=?", kind);
  // -1 stands for a failed query or one without a value, which keeps it apart from a true count of
  // 0.
  return n && *n ? static_cast<int>(**n) : -1;
}

// Goes straight to the store, so no request handler sees the channel. The id is read from the
// local copy after the save.
std::int64_t ApiTest::SaveDirect(Channel c) {
  auto r = store_->SaveChannel(c);
  EXPECT_TRUE(r) << r.error().message;
  return c.ID;
}

}  // namespace tivel::testing

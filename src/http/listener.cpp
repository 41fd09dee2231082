// The only translation unit that includes the HTTP library (Boost.Beast's
// request parser over Asio sockets). Connections, deadlines, body limits and
// the answers on the wire are ours; Beast only parses.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include "http/listener.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/application.hpp"
#include "http/files.hpp"
#include "sys/unique_fd.hpp"
#include "util/counters.hpp"
#include "util/log.hpp"
#include "util/thread_pool.hpp"

namespace tivel::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeader = 32 * 1024;
constexpr auto kHeaderTime = 5s;
constexpr auto kRequestTime = 60s;
constexpr auto kIdleTime = 60s;
// A response may take as long as the player needs, but one that makes no
// progress at all for this long has a reader that is gone.
constexpr auto kStalledWrite = 60s;
// After an answer that ends the connection, unread request bytes are
// drained for a moment, so that closing does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Accept failures for lack of descriptors or memory pass; retry after this.
constexpr auto kAcceptBackoff = 100ms;
// Descriptors kept free of connections at the least: encoders' pipes,
// playlists being read, the database and its journal, backups.
constexpr std::uint64_t kReservedDescriptors = 256;
constexpr std::size_t kMaxWorkers = 64;
// Threads for Exec::Wait handlers. Each wait is bounded by its handler;
// requests past these queue behind them, never behind the API.
constexpr std::size_t kMaxWaiters = 32;
// Connections past the cap while evicted ones close: the accept loop goes
// on answering up to this many more.
constexpr int kAcceptOvershoot = 64;
constexpr int kListenBacklog = 4096;
// The most reactor records made at start (reserveDescriptorRecords), at
// 176 bytes each: 2.8 MiB at most, on a host whose descriptor limit allows
// more connections than the shipped unit's.
constexpr int kMaxReservedRecords = 16384;
// How long a listener that cannot start a single network thread keeps
// trying before it gives up (the service then ends with the reason).
constexpr auto kFirstThreadPatience = 10s;
// Allocations from this size on get pages of their own, given back when
// freed: bodies and documents of a burst must not stay in the heap.
constexpr int kOwnPagesFrom = 256 * 1024;
// A burst: at least this many connections at once, or this many bytes of
// bodies. Once it is over (a quarter of the connections left, no body
// held), the heap's free pages go back to the system.
constexpr int kBurstConnections = 64;
constexpr std::size_t kBurstBodyBytes = 8 * 1024 * 1024;
// What a client over its address's share of connections gets before the
// connection closes.
constexpr std::string_view kTooManyFromAddress =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
    "Retry-After: 5\r\nConnection: close\r\n\r\n503 Service Unavailable\n";

// Gives the heap's free pages back to the system (after a burst).
void trimHeap() { ::malloc_trim(0); }

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The bytes of request bodies held in memory by all connections. Shared
// by the listener and the bodies it hands out, which may outlive it.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Room for one body; given back when it goes.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    Reservation(Reservation&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Reservation() { release(); }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    void release() {
      if (budget_ && budget_->give(bytes_)) trimHeap();
      budget_.reset();
      bytes_ = 0;
    }
    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // Room for `bytes`, or an empty reservation when the budget has none.
  static Reservation Take(const std::shared_ptr<BodyBudget>& budget, std::size_t bytes) {
    std::lock_guard lock(budget->mu_);
    if (bytes > budget->limit_ - budget->used_) return {};
    budget->used_ += bytes;
    budget->peak_ = std::max(budget->peak_, budget->used_);
    return Reservation(budget, bytes);
  }

 private:
  // True when this ends a burst: nothing held any more after a peak past
  // kBurstBodyBytes.
  bool give(std::size_t bytes) {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    if (used_ != 0 || peak_ < kBurstBodyBytes) return false;
    peak_ = 0;
    return true;
  }

  const std::size_t limit_;
  std::mutex mu_;  // guards used_, peak_
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

// A body read from the wire and the budget room it takes, held together
// by the request for as long as a handler may look at it.
struct HeldBody {
  std::string text;
  BodyBudget::Reservation room;
};

// Wakes that body sources post into the network context from threads of
// their own (the live feeds' watcher). The listener closes the gate before
// that context goes: a wake that comes later does nothing, and one under
// way finishes first, so none reaches a context being torn down.
class WakeGate {
 public:
  template <typename F>
  void Run(F&& wake) {
    std::lock_guard lock(mu_);
    if (open_) wake();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;  // guards open_; held while a wake is posted
  bool open_ = true;
};

// Lower-case hexadecimal, as chunk sizes are written.
std::string hexSize(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n & 0xF]);
    n >>= 4;
  } while (n != 0);
  return out;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

class ListenerImpl;

// One client connection. Every member function runs on the connection's
// strand, apart from the constructor, the destructor and Stop(); handlers on
// the worker pool hold a reference and post their answer back.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `host` is the client's address without the port, as the listener
  // counts its connections.
  Connection(ListenerImpl& owner, tcp::socket socket, std::string remote, std::string host);
  ~Connection();

  // Starts reading the first request.
  void Start();
  // The listener drains: an idle connection closes now, a busy one after
  // its answer.
  void Drain();
  // Requests the stop token handed to this connection's handlers (thread
  // safe).
  void Stop() { stop_.request_stop(); }
  // Closes the connection if it is still waiting for a request: room for
  // a new client when the table is full (thread safe).
  void Evict();

 private:
  enum class Phase { Idle, Header, Body, Guard, Handling, Writing, Lingering, Closed };

  void waitForRequest();
  // Takes the connection out of the listener's idle list.
  void leaveIdle();
  void readHeader();
  void onHeader(beast::error_code ec);
  void afterGuard(bool passed);
  void readBody();
  void onBody(beast::error_code ec);
  void dispatch();
  void watchPeer();
  void respond(Response res);
  void refuse(int status);
  // Takes budget room for the body about to be read; without room, answers
  // 503 and returns false.
  bool reserveBody();
  // Hands `task` to the worker pool; without a worker to run it, answers
  // 503 and returns false.
  bool toPool(std::function<void()> task, Exec exec = Exec::Pool);
  // The answer leaves memory: its own body, or its hold on a shared one.
  void dropBody();
  // A scratch buffer for bytes read only to be dropped, made on first use.
  char* discardBuffer();
  void send();
  // Takes the next piece of a streamed body; false when there is none yet
  // (the source wakes us) or the connection closed.
  bool nextPiece();
  void onWake();
  // While a body streams: notices a client that hangs up (also while the
  // source has nothing to send) and keeps the connection alive meanwhile.
  void watchStreamPeer();
  void sent();
  void linger();
  void discard();
  void close();
  void disarm();
  void arm(SteadyClock::time_point deadline);
  void onDeadline();
  bool gotSome() const { return buffer_.size() > 0 || (parser_ && parser_->got_some()); }

  ListenerImpl& owner_;
  tcp::socket socket_;  // bound to this connection's strand
  asio::steady_timer timer_;
  std::string remote_;
  const std::string host_;
  std::stop_source stop_;

  Phase phase_ = Phase::Idle;
  bool timedOut_ = false;
  unsigned deadline_ = 0;  // which arm() the pending timer belongs to
  bool watching_ = false;
  bool draining_ = false;
  std::uint64_t idleKey_ = 0;  // in the listener's idle list while not 0
  SteadyClock::time_point requestStart_{};

  beast::flat_buffer buffer_{2 * kMaxHeader};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Request> request_;
  // What the request's route takes as a body, found once its header is in.
  BodyRule rule_;
  // Budget room for the body being read; it moves to the body once read.
  BodyBudget::Reservation room_;
  bool bodyTooLarge_ = false;
  bool keepAlive_ = false;
  bool head_ = false;

  // The answer on its way out: the header and an in-memory body (its own
  // or a shared one, `bodyBytes_` either way), then a file range.
  std::string out_;
  std::string body_;
  std::shared_ptr<const std::string> sharedBody_;
  std::string_view bodyBytes_;
  std::size_t outSent_ = 0;
  sys::UniqueFd file_;
  off_t fileAt_ = 0;
  off_t fileEnd_ = 0;
  bool closeAfter_ = false;
  // A body produced over time: the source, whether its pieces go out as
  // chunks (HTTP/1.1) or close-delimited, whether a chunk is open (its
  // trailing CRLF still due), and whether we wait for the source's wake.
  // One piece at most is on its way, so a streamed answer holds one file
  // descriptor and a few bytes of framing here, whatever its length.
  std::unique_ptr<BodySource> source_;
  bool chunked_ = false;
  bool chunkOpen_ = false;
  bool waiting_ = false;
  std::size_t lingered_ = 0;
  std::unique_ptr<char[]> discard_;
};

constexpr std::size_t kDiscardBuffer = 16 * 1024;

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(Application& app, const ListenOptions& options)
      : app_(app),
        startThread_(options.startThread ? options.startThread : DefaultThreadStarter()),
        budget_(std::make_shared<BodyBudget>(options.bodyBudget > 0 ? options.bodyBudget : kBodyBudget)),
        pool_(kMaxWorkers, ThreadPool::Options{.idle = options.workerIdle.count() > 0 ? options.workerIdle : 10s,
                                               .start = startThread_,
                                               .note = [](const std::string& why) { LogLine(why); },
                                               .drained = trimHeap}),
        waiters_(kMaxWaiters, ThreadPool::Options{.idle = options.workerIdle.count() > 0 ? options.workerIdle : 10s,
                                                  .start = startThread_,
                                                  .note = [](const std::string& why) { LogLine(why); },
                                                  .drained = trimHeap}) {}

  ~ListenerImpl() override {
    stopNetwork();
    // Handlers still running have their stop requested; their answers post
    // to a stopped context and are dropped with it.
    pool_.Join();
    waiters_.Join();
    // No wake from a body source's thread may reach the context from here
    // on; it goes with the members below.
    wakeGate_->Close();
  }

  Result<> open(const ListenOptions& options) {
    failureFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    maxConnections_ = options.maxConnections > 0 ? options.maxConnections : connectionCap();
    maxPerAddress_ = options.maxPerAddress > 0 ? options.maxPerAddress : PerAddressCap(maxConnections_);
    proxy_ = options.proxy;
    const bool anyHost = options.host.empty();
    const std::string shown = (anyHost ? std::string() : options.host) + ":" + std::to_string(options.port);
    auto attempt = [&](const asio::ip::address& addr) -> Result<> {
      tcp::acceptor acceptor(acceptStrand_);
      boost::system::error_code ec;
      const tcp::endpoint ep(addr, static_cast<std::uint16_t>(options.port));
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && addr.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) return Fail("listen tcp " + shown + ": socket: " + lowerFirst(ec.message()));
      acceptor.bind(ep, ec);
      if (ec) return Fail("listen tcp " + shown + ": bind: " + lowerFirst(ec.message()));
      acceptor.listen(kListenBacklog, ec);
      if (ec) return Fail("listen tcp " + shown + ": listen: " + lowerFirst(ec.message()));
      port_ = acceptor.local_endpoint().port();
      address_ = formatEndpoint(acceptor.local_endpoint());
      acceptor_ = std::move(acceptor);
      return {};
    };
    Result<> opened;
    if (anyHost) {
      opened = attempt(asio::ip::address_v6::any());
      if (!opened) {
        if (auto v4 = attempt(asio::ip::address_v4::any())) opened = v4;
      }
    } else {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(options.host, ec);
      if (ec) return Fail("listen tcp " + shown + ": lookup " + options.host + ": no such host");
      opened = attempt(addr);
    }
    if (!opened) return opened;
    reserveDescriptorRecords(std::min(maxConnections_ + kAcceptOvershoot + 8, kMaxReservedRecords));

    asio::post(acceptStrand_, [this] { accept(); });
    const int threads = options.threads > 0
                            ? options.threads
                            : static_cast<int>(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    // A thread the host refuses (its task limit) is retried with a growing
    // wait: at least one must run before the listener serves; the others
    // follow from a timer once it does.
    const auto patience = SteadyClock::now() + kFirstThreadPatience;
    std::string why;
    while (!startNetworkThread(&why)) {
      const auto wait = netBackoff_.Delay();
      if (SteadyClock::now() + wait > patience) {
        stopNetwork();
        return Fail("listen tcp " + shown + ": no se pudo iniciar un hilo de red: " + why);
      }
      std::this_thread::sleep_for(wait);
    }
    {
      std::lock_guard lock(mu_);
      missingThreads_ = threads - 1;
    }
    topUpThreads();
    return {};
  }

  int Port() const override { return port_; }
  int MaxConnections() const override { return maxConnections_; }
  int FailureFD() const override { return failureFd_.Get(); }
  std::optional<Error> Failure() const override {
    std::lock_guard lock(mu_);
    return failure_;
  }

  Result<> Shutdown(std::chrono::steady_clock::duration limit) override {
    const auto deadline = SteadyClock::now() + limit;
    draining_ = true;
    // The listening socket closes on its strand; network threads that are
    // gone cannot run that, so the wait is bounded like everything here.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(acceptStrand_, [this, closed] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      backoff_.cancel();
      closed->set_value();
    });
    done.wait_until(deadline);
    for (auto& c : liveConnections()) {
      c->Drain();
    }
    bool drained;
    {
      std::unique_lock lock(mu_);
      drained = cv_.wait_until(lock, deadline, [this] { return connections_ == 0; });
    }
    stopNetwork();
    if (!drained) return Fail("context deadline exceeded");
    return {};
  }

  // Runs the whole root handler for one request; an exception from it is a
  // 500. Any thread.
  Response Handle(Request& req) {
    try {
      return app_.Handle(req);
    } catch (const std::exception&) {
      Response res;
      res.SetStatus(500);
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.Write("Internal Server Error\n");
      return res;
    }
  }

  Application& app() { return app_; }
  ThreadPool& pool() { return pool_; }
  ThreadPool& waiters() { return waiters_; }
  const std::shared_ptr<BodyBudget>& budget() const { return budget_; }
  const std::shared_ptr<WakeGate>& wakeGate() const { return wakeGate_; }
  bool draining() const { return draining_; }

  // A connection waits for its next request (its strand); returns its key
  // in the idle list.
  std::uint64_t BecameIdle(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    idle_.emplace(++idleCount_, c);
    return idleCount_;
  }
  // The connection under `key` is no longer idle (its strand).
  void NoLongerIdle(std::uint64_t key) {
    std::lock_guard lock(mu_);
    idle_.erase(key);
  }

  void Opened(const std::shared_ptr<Connection>& c, Connection* key) {
    std::lock_guard lock(mu_);
    byKey_[key] = c;
  }

  // A connection of client address `host` has ended (its destructor; any
  // thread).
  void Closed(Connection* key, const std::string& host) {
    bool resume = false;
    bool burstOver = false;
    {
      std::lock_guard lock(mu_);
      byKey_.erase(key);
      --connections_;
      if (auto it = perAddress_.find(host); it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
      if (acceptPaused_ && !stopped_ && connections_ < maxConnections_ + kAcceptOvershoot) {
        acceptPaused_ = false;
        resume = true;
      }
      if (peakConnections_ >= kBurstConnections && connections_ <= peakConnections_ / 4) {
        peakConnections_ = connections_;
        burstOver = true;
      }
      if (connections_ == 0) cv_.notify_all();
    }
    if (resume) asio::post(acceptStrand_, [this] { accept(); });
    if (burstOver) trimHeap();
  }

 private:
  // The cap on connections from the descriptor limit, raised first to the
  // hard limit.
  static int connectionCap() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 512;
    if (rl.rlim_cur != rl.rlim_max) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return ConnectionCap(rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : rl.rlim_cur);
  }

  // Asio's reactor keeps a record for each descriptor it serves and, once
  // the descriptor closes, keeps the record for the next one: it frees none
  // while the listener lives. Made one by one during a burst, they land
  // among the connections' own allocations, and after the burst each holds
  // a page of the heap that is otherwise free (5.5 of the 9.9 MiB left
  // after 3,750 connections, for 0.6 MiB of records). Made here, one after
  // another while the heap is young, they fill pages of their own, and
  // every burst up to the cap reuses them. A descriptor that epoll refuses (a memory
  // file) still gets its record, and released it goes back to the reactor
  // unclosed, so one file makes them all, without a socket each (only the
  // refused epoll_ctl); without that file the records come as connections
  // do.
  void reserveDescriptorRecords(int count) {
    sys::UniqueFd file(::memfd_create("tivel-records", MFD_CLOEXEC));
    if (!file) return;
    std::vector<asio::posix::stream_descriptor> held;
    held.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
      boost::system::error_code ec;
      asio::posix::stream_descriptor d(io_);
      d.assign(file.Get(), ec);
      if (ec) break;
      held.push_back(std::move(d));
    }
    // Given back without closing what they share.
    for (auto& d : held) d.release();
  }

  // Starts one network thread; false with the reason when the host
  // refuses one (logged once per episode) or the listener has stopped.
  bool startNetworkThread(std::string* why) {
    std::string first;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      try {
        netThreads_.push_back(startThread_([this] { runNetwork(); }));
        netBackoff_.Succeeded();
        return true;
      } catch (const std::system_error& e) {
        *why = e.what();
        if (netBackoff_.Failed(SteadyClock::now())) first = *why;
      }
    }
    if (!first.empty()) LogLine("no se pudo iniciar un hilo de red: " + first);
    return false;
  }

  // Starts the network threads still missing; one the host refuses is
  // tried again from a timer after the back-off.
  void topUpThreads() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stopped_ || missingThreads_ <= 0) return;
      }
      std::string why;
      if (!startNetworkThread(&why)) {
        std::chrono::milliseconds wait;
        {
          std::lock_guard lock(mu_);
          if (stopped_) return;
          wait = netBackoff_.Delay();
        }
        retryThreads_.expires_after(wait);
        retryThreads_.async_wait([this](boost::system::error_code ec) {
          if (!ec) topUpThreads();
        });
        return;
      }
      std::lock_guard lock(mu_);
      --missingThreads_;
    }
  }

  // On the accept strand.
  void accept() {
    if (!acceptor_.is_open()) return;
    {
      std::lock_guard lock(mu_);
      // At the cap a new client is still answered: an idle connection
      // makes room for it, or it is told to come back. Only past the few
      // connections on their way out does the backlog hold clients.
      if (connections_ >= maxConnections_ + kAcceptOvershoot) {
        acceptPaused_ = true;
        return;
      }
    }
    acceptor_.async_accept(asio::make_strand(io_), asio::bind_executor(acceptStrand_, [this](
                                                                                          boost::system::error_code ec,
                                                                                          tcp::socket socket) {
                             accepted(ec, std::move(socket));
                           }));
  }

  void accepted(boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: the pending client stays in the
          // backlog; try again shortly.
          backoff_.expires_after(kAcceptBackoff);
          backoff_.async_wait(asio::bind_executor(acceptStrand_, [this](boost::system::error_code e) {
            if (!e) accept();
          }));
          return;
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPERM:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
          // That one client's trouble.
          accept();
          return;
        default:
          fail("accept tcp " + address_ + ": " + lowerFirst(ec.message()));
          return;
      }
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto endpoint = socket.remote_endpoint(ignored);
    std::string remote = ignored ? std::string() : formatEndpoint(endpoint);
    std::string host;
    if (!ignored) {
      auto addr = endpoint.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      host = addr.to_string();
    }
    // A reverse proxy in front carries many clients: it has the larger
    // share. Asked without the lock; it may read the settings.
    const int share = proxy_ && proxy_(host) ? ProxyAddressCap(maxConnections_) : maxPerAddress_;
    bool refused = false;
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(mu_);
      int& mine = perAddress_[host];
      if (mine >= share) {
        refused = true;
      } else if (connections_ >= maxConnections_) {
        // The table is full: the connection idle the longest goes, as a
        // well-kept server closes keep-alive connections under pressure;
        // with none idle, the new client is told to come back.
        while (!idle_.empty() && !evicted) {
          evicted = idle_.begin()->second.lock();
          idle_.erase(idle_.begin());
        }
        refused = !evicted;
      }
      if (!refused) {
        ++mine;
        ++connections_;
        peakConnections_ = std::max(peakConnections_, connections_);
      } else if (mine == 0) {
        perAddress_.erase(host);
      }
    }
    if (evicted) evicted->Evict();
    if (refused) {
      // One client holds its share already, or the table is full of busy
      // connections: it is told so, and nothing it sent is read.
      [[maybe_unused]] auto n = ::send(socket.native_handle(), kTooManyFromAddress.data(), kTooManyFromAddress.size(),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
      socket.close(ignored);
      accept();
      return;
    }
    auto c = std::make_shared<Connection>(*this, std::move(socket), std::move(remote), std::move(host));
    Opened(c, c.get());
    c->Start();
    accept();
  }

  void runNetwork() {
    try {
      io_.run();
    } catch (const std::exception& e) {
      fail(std::string("network thread ended: ") + e.what());
      return;
    } catch (...) {
      fail("network thread ended by an unknown exception");
      return;
    }
    if (!stopped_) fail("network thread ended");
  }

  void fail(std::string why) {
    {
      std::lock_guard lock(mu_);
      if (failure_) return;
      failure_ = Error{"el servidor HTTP dejó de atender: " + why};
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(failureFd_.Get(), &one, sizeof one);
  }

  std::vector<std::shared_ptr<Connection>> liveConnections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu_);
    for (auto& [key, weak] : byKey_)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  // Stops the network threads and asks running handlers to stop;
  // connections still open are dropped.
  void stopNetwork() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    for (auto& c : liveConnections()) c->Stop();
    work_.reset();
    io_.stop();
    // No thread starts once stopped_ is set.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(netThreads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  Application& app_;
  const ThreadStarter startThread_;
  // Declared before the network objects: connections dropped while those
  // are torn down still report through Closed(), and their bodies give
  // their room back.
  mutable std::mutex mu_;  // guards the members up to failure_, and netThreads_
  std::condition_variable cv_;
  int connections_ = 0;
  int peakConnections_ = 0;  // since the last burst ended
  std::unordered_map<std::string, int> perAddress_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> byKey_;
  // Connections waiting for their next request, oldest idle first: the
  // first to go when the table is full.
  std::map<std::uint64_t, std::weak_ptr<Connection>> idle_;
  std::uint64_t idleCount_ = 0;  // the key of the last connection that became idle
  bool acceptPaused_ = false;
  bool stopped_ = false;
  int missingThreads_ = 0;  // network threads still to start
  StartBackoff netBackoff_;
  std::optional<Error> failure_;
  sys::UniqueFd failureFd_;
  std::atomic<bool> draining_{false};
  std::atomic<int> port_{0};
  int maxConnections_ = 0;
  int maxPerAddress_ = 0;
  std::function<bool(std::string_view)> proxy_;
  std::string address_;
  const std::shared_ptr<BodyBudget> budget_;
  const std::shared_ptr<WakeGate> wakeGate_ = std::make_shared<WakeGate>();

  asio::io_context io_;
  // Keeps the network threads running while nothing is pending, until the
  // listener stops; a thread that returns before that has failed.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> acceptStrand_{asio::make_strand(io_)};
  tcp::acceptor acceptor_{acceptStrand_};
  asio::steady_timer backoff_{acceptStrand_};
  asio::steady_timer retryThreads_{io_};
  std::vector<std::thread> netThreads_;
  // Handlers that may block run here.
  ThreadPool pool_;
  // Handlers that wait for something outside the request (Exec::Wait).
  ThreadPool waiters_;
};

Connection::Connection(ListenerImpl& owner, tcp::socket socket, std::string remote, std::string host)
    : owner_(owner),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      remote_(std::move(remote)),
      host_(std::move(host)) {}

Connection::~Connection() {
  stop_.request_stop();
  owner_.Closed(this, host_);
}

void Connection::Start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    // The first request's header is due within the header time of the
    // connection's start.
    self->readHeader();
  });
}

void Connection::Drain() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    if (self->phase_ == Phase::Idle || (self->phase_ == Phase::Header && !self->gotSome())) self->close();
    // An endless answer ends cleanly at its next piece; one waiting for
    // its source ends now.
    if (self->phase_ == Phase::Writing && self->waiting_) {
      self->waiting_ = false;
      self->send();
    }
  });
}

void Connection::Evict() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Idle) self->close();
  });
}

void Connection::leaveIdle() {
  if (idleKey_ == 0) return;
  owner_.NoLongerIdle(idleKey_);
  idleKey_ = 0;
}

void Connection::arm(SteadyClock::time_point deadline) {
  timedOut_ = false;
  const unsigned which = ++deadline_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), which](beast::error_code ec) {
    if (!ec && which == self->deadline_) self->onDeadline();
  });
}

void Connection::disarm() {
  ++deadline_;
  timer_.cancel();
}

void Connection::onDeadline() {
  timedOut_ = true;
  switch (phase_) {
    case Phase::Idle:
    case Phase::Writing:
    case Phase::Lingering:
      close();
      break;
    case Phase::Header:
    case Phase::Body: {
      // The pending read ends with operation_aborted and answers 408 (or
      // just closes when nothing was sent).
      beast::error_code ignored;
      socket_.cancel(ignored);
      break;
    }
    default:
      break;
  }
}

void Connection::waitForRequest() {
  if (draining_ || owner_.draining()) {
    close();
    return;
  }
  if (buffer_.size() > 0) {  // a pipelined request is already here
    readHeader();
    return;
  }
  // An idle connection holds no buffer.
  buffer_.shrink_to_fit();
  phase_ = Phase::Idle;
  idleKey_ = owner_.BecameIdle(shared_from_this());
  arm(SteadyClock::now() + kIdleTime);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (self->phase_ != Phase::Idle) return;
    if (ec) {
      self->close();
      return;
    }
    self->readHeader();
  });
}

void Connection::readHeader() {
  leaveIdle();
  phase_ = Phase::Header;
  requestStart_ = SteadyClock::now();
  arm(requestStart_ + kHeaderTime);
  parser_.emplace();
  parser_->header_limit(kMaxHeader);
  // The body limit is chosen once the route is known.
  parser_->body_limit(boost::none);
  bodyTooLarge_ = false;
  request_.reset();
  room_ = {};
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(beast::error_code ec) {
  if (phase_ != Phase::Header) return;
  if (ec) {
    if (timedOut_) {
      if (gotSome()) {
        refuse(408);
      } else {
        close();
      }
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      refuse(431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      refuse(400);
    } else {
      close();  // the client went away
    }
    return;
  }
  auto& msg = parser_->get();
  // HTTP/1.1 names its host exactly once.
  const auto hosts = msg.count(bhttp::field::host);
  if ((msg.version() >= 11 && hosts != 1) || hosts > 1) {
    refuse(400);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  request_ = std::make_shared<Request>(
      Request::Make(std::string(msg.method_string()), std::string(msg.target()), {}, std::move(headers), remote_));
  keepAlive_ = msg.keep_alive();
  head_ = request_->IsHead();

  const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  if (!hasBody) {
    dispatch();
    return;
  }
  rule_ = owner_.app().BodyFor(*request_);
  if (rule_.limit == 0 || parser_->content_length().value_or(0) > rule_.limit) {
    bodyTooLarge_ = true;
    dispatch();
    return;
  }
  if (!rule_.guarded) {
    if (!reserveBody()) return;
    // A public route with a body (the login) lets the request in first: a
    // client refused there never makes us read its body.
    if (auto refusal = owner_.app().Admit(*request_)) {
      closeAfter_ = true;
      disarm();
      phase_ = Phase::Handling;
      respond(std::move(*refusal));
      return;
    }
    readBody();
    return;
  }
  // Only a client with a session and its CSRF token may make us read a
  // body; the guard reads the database, so it runs on the pool.
  phase_ = Phase::Guard;
  disarm();
  toPool([self = shared_from_this(), req = request_] {
    const bool passed = self->owner_.app().Guard(*req);
    asio::post(self->socket_.get_executor(), [self, passed] { self->afterGuard(passed); });
  });
}

bool Connection::reserveBody() {
  // The announced length, or the route's limit for a chunked body.
  room_ = BodyBudget::Take(owner_.budget(), parser_->content_length().value_or(rule_.limit));
  if (room_) return true;
  refuse(503);
  return false;
}

bool Connection::toPool(std::function<void()> task, Exec exec) {
  ThreadPool& pool = exec == Exec::Wait ? owner_.waiters() : owner_.pool();
  if (pool.Post(std::move(task))) return true;
  // Without a thread to run it the request cannot be served now; the
  // client may come back (the pool retries the start after a back-off).
  refuse(503);
  return false;
}

void Connection::afterGuard(bool passed) {
  if (phase_ != Phase::Guard) return;
  if (!passed) {
    // The handler's own guard answers; the body stays unread.
    bodyTooLarge_ = true;
    dispatch();
    return;
  }
  if (reserveBody()) readBody();
}

void Connection::readBody() {
  phase_ = Phase::Body;
  const std::chrono::seconds bodyTime = rule_.time.count() > 0 ? rule_.time : kRequestTime;
  arm(std::min(requestStart_ + kRequestTime, SteadyClock::now() + bodyTime));
  parser_->body_limit(rule_.limit);
  auto go = [self = shared_from_this()] {
    if (self->phase_ != Phase::Body) return;
    bhttp::async_read(self->socket_, self->buffer_, *self->parser_,
                      [self](beast::error_code ec, std::size_t) { self->onBody(ec); });
  };
  const auto expect = parser_->get()[bhttp::field::expect];
  if (!equalFold(expect, "100-continue")) {
    go();
    return;
  }
  // The client waits for this before it sends the body.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this(), go](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->close();
                        return;
                      }
                      go();
                    });
}

void Connection::onBody(beast::error_code ec) {
  if (phase_ != Phase::Body) return;
  if (!ec) {
    dispatch();
    return;
  }
  if (timedOut_) {
    refuse(408);
  } else if (ec == bhttp::error::body_limit) {
    bodyTooLarge_ = true;
    dispatch();
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
    refuse(400);
  } else {
    close();
  }
}

void Connection::dispatch() {
  disarm();
  phase_ = Phase::Handling;
  auto req = request_;
  if (bodyTooLarge_) {
    req->SetBodyTooLarge();
    // The unread body leaves the connection unusable for another request.
    closeAfter_ = true;
    room_ = {};
  } else {
    // The body keeps its budget room while a handler may look at it.
    auto body = std::make_shared<HeldBody>(HeldBody{std::move(parser_->get().body()), std::move(room_)});
    req->SetBodyView(body->text);
    req->Hold(body);
  }
  req->SetStop(stop_.get_token());
  const Exec exec = owner_.app().ExecFor(*req);
  if (exec == Exec::Inline) {
    respond(owner_.Handle(*req));
    return;
  }
  watchPeer();
  toPool(
      [self = shared_from_this(), req] {
        auto res = std::make_shared<Response>(self->owner_.Handle(*req));
        asio::post(self->socket_.get_executor(), [self, res] { self->respond(std::move(*res)); });
      },
      exec);
}

// While a handler runs on the pool: a client that closes (or half-closes)
// its side has its handlers' stop requested; its answer is still sent.
void Connection::watchPeer() {
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->phase_ != Phase::Handling) return;
    char c;
    const ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // the next request is waiting: left for later
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      self->watchPeer();
      return;
    }
    self->stop_.request_stop();
  });
}

void Connection::refuse(int status) {
  Response res;
  res.SetStatus(status);
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Write(std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\n");
  if (status == 503) res.Set("Retry-After", "5");
  head_ = false;
  keepAlive_ = false;
  closeAfter_ = true;
  disarm();
  respond(std::move(res));
}

void Connection::respond(Response res) {
  if (phase_ == Phase::Closed) return;
  if (watching_) {
    watching_ = false;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }
  const int status = res.Status();
  Counters().CountRequest(request_ ? ClassifyRoute(request_->Path()) : RouteClass::Static, status);
  request_.reset();
  // A body read in part, or not taken by a handler, goes now.
  room_ = {};
  if (parser_) std::string().swap(parser_->get().body());
  closeAfter_ = closeAfter_ || !keepAlive_ || res.Closes() || draining_ || owner_.draining();
  const bool bodyAllowed = !head_ && status != 304 && status != 204 && status >= 200;

  out_.clear();
  out_ += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  for (const auto& [k, v] : res.Headers()) {
    if (equalFold(k, "Content-Length") || equalFold(k, "Connection") || equalFold(k, "Transfer-Encoding") ||
        equalFold(k, "Date"))
      continue;
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out_ += k;
    out_ += ": ";
    out_ += v;
    out_ += "\r\n";
  }
  out_ += "Date: " + HTTPDate(std::time(nullptr)) + "\r\n";
  std::uint64_t length = 0;
  dropBody();
  file_.Reset();
  fileAt_ = fileEnd_ = 0;
  auto source = res.TakeSource();
  const bool streaming = source && status == 200;
  if (streaming && bodyAllowed) {
    source_ = std::move(source);
    chunked_ = parser_ && parser_->get().version() >= 11;
    chunkOpen_ = false;
    waiting_ = false;
    closeAfter_ = true;
    watchStreamPeer();
  }
  if (auto file = res.TakeFile()) {
    length = file->length;
    if (bodyAllowed && length > 0) {
      file_ = std::move(file->fd);
      fileAt_ = static_cast<off_t>(file->offset);
      fileEnd_ = static_cast<off_t>(file->offset + file->length);
    }
  } else if (auto shared = res.TakeShared()) {
    length = shared->size();
    if (bodyAllowed) {
      sharedBody_ = std::move(shared);
      bodyBytes_ = *sharedBody_;
    }
  } else {
    length = res.Body().size();
    if (bodyAllowed) {
      body_ = std::move(res.Body());
      bodyBytes_ = body_;
    }
  }
  // A 304 or 204 announces no length: a 304's would have to be the 200's.
  if (streaming) {
    // A HEAD answer announces the framing its GET would have.
    if (parser_ && parser_->get().version() >= 11) out_ += "Transfer-Encoding: chunked\r\n";
  } else if (status != 304 && status != 204) {
    out_ += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (closeAfter_) {
    out_ += "Connection: close\r\n";
  } else if (parser_ && parser_->get().version() < 11) {
    out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
  outSent_ = 0;
  phase_ = Phase::Writing;
  arm(SteadyClock::now() + kStalledWrite);
  send();
}

// Writes as much of the answer as the socket takes; waits for room when it
// is full. Files go from the page cache with sendfile.
void Connection::send() {
  if (phase_ != Phase::Writing) return;
  const int fd = socket_.native_handle();
  bool progressed = false;
  while (true) {
    ssize_t n;
    const std::size_t memory = out_.size() + bodyBytes_.size();
    if (outSent_ < memory) {
      // sendmsg does not write through these.
      char* const body = const_cast<char*>(bodyBytes_.data());
      iovec iov[2];
      int count = 0;
      if (outSent_ < out_.size()) {
        iov[count++] = {out_.data() + outSent_, out_.size() - outSent_};
        if (!bodyBytes_.empty()) iov[count++] = {body, bodyBytes_.size()};
      } else {
        const std::size_t at = outSent_ - out_.size();
        iov[count++] = {body + at, bodyBytes_.size() - at};
      }
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = static_cast<std::size_t>(count);
      n = ::sendmsg(fd, &mh, MSG_NOSIGNAL | (file_ ? MSG_MORE : 0));
      if (n > 0) {
        outSent_ += static_cast<std::size_t>(n);
        Counters().AddBytesSent(static_cast<std::uint64_t>(n));
      }
    } else if (file_ && fileAt_ < fileEnd_) {
      if (source_ && source_->Stale()) {
        close();  // a reader too slow for an endless stream
        return;
      }
      const auto chunk = static_cast<std::size_t>(std::min<off_t>(fileEnd_ - fileAt_, 4 * 1024 * 1024));
      n = ::sendfile(fd, file_.Get(), &fileAt_, chunk);
      if (n == 0) {
        // The file is shorter than announced: end the connection rather
        // than let the client wait for the rest.
        close();
        return;
      }
      if (n > 0) Counters().AddBytesSent(static_cast<std::uint64_t>(n));
    } else if (source_) {
      if (!nextPiece()) return;
      continue;
    } else {
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (progressed) arm(SteadyClock::now() + kStalledWrite);
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (ec) {
            self->close();
            return;
          }
          self->send();
        });
        return;
      }
      close();  // reset by the player, or any other write error
      return;
    }
    progressed = true;
  }
  sent();
}

bool Connection::nextPiece() {
  BodySource::Piece piece;
  if (draining_ || owner_.draining()) {
    piece.kind = BodySource::Piece::Kind::End;
  } else {
    // The source may call this from its own thread at any time, also while
    // the listener is being torn down: the gate lets no wake in after that.
    piece = source_->Next([gate = owner_.wakeGate(), weak = weak_from_this()] {
      gate->Run([&] {
        if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->onWake(); });
      });
    });
  }
  using Kind = BodySource::Piece::Kind;
  switch (piece.kind) {
    case Kind::Data: {
      sys::UniqueFd fd = std::move(piece.file.fd);
      file_.Reset();
      out_.clear();
      outSent_ = 0;
      dropBody();
      if (piece.file.length == 0) return true;
      file_ = std::move(fd);
      fileAt_ = static_cast<off_t>(piece.file.offset);
      fileEnd_ = static_cast<off_t>(piece.file.offset + piece.file.length);
      if (chunked_) {
        out_ = (chunkOpen_ ? "\r\n" : "") + hexSize(piece.file.length) + "\r\n";
        chunkOpen_ = true;
      }
      return true;
    }
    case Kind::Wait:
      waiting_ = true;
      disarm();
      return false;
    case Kind::End:
      source_.reset();
      file_.Reset();
      out_.clear();
      outSent_ = 0;
      dropBody();
      if (chunked_) out_ = std::string(chunkOpen_ ? "\r\n" : "") + "0\r\n\r\n";
      return true;
    case Kind::Abort:
      close();
      return false;
  }
  return false;
}

void Connection::watchStreamPeer() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->phase_ != Phase::Writing || !self->source_) return;
    // Whatever the client sends now is of no use: read and dropped.
    const ssize_t n = ::recv(self->socket_.native_handle(), self->discardBuffer(), kDiscardBuffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      self->close();
      return;
    }
    self->watchStreamPeer();
  });
}

void Connection::onWake() {
  if (phase_ != Phase::Writing || !waiting_) return;
  waiting_ = false;
  arm(SteadyClock::now() + kStalledWrite);
  send();
}

void Connection::dropBody() {
  body_.clear();
  body_.shrink_to_fit();
  sharedBody_.reset();
  bodyBytes_ = {};
}

char* Connection::discardBuffer() {
  if (!discard_) discard_ = std::make_unique<char[]>(kDiscardBuffer);
  return discard_.get();
}

void Connection::sent() {
  disarm();
  file_.Reset();
  dropBody();
  out_.clear();
  out_.shrink_to_fit();
  if (closeAfter_) {
    linger();
    return;
  }
  waitForRequest();
}

void Connection::linger() {
  phase_ = Phase::Lingering;
  beast::error_code failed;
  socket_.shutdown(tcp::socket::shutdown_send, failed);
  if (failed) {
    close();
    return;
  }
  arm(SteadyClock::now() + kLingerTime);
  discard();
}

void Connection::discard() {
  socket_.async_read_some(asio::buffer(discardBuffer(), kDiscardBuffer), [self = shared_from_this()](beast::error_code ec,
                                                                                                       std::size_t n) {
    if (self->phase_ != Phase::Lingering) return;
    self->lingered_ += n;
    if (ec || self->lingered_ > kLingerBytes) {
      self->close();
      return;
    }
    self->discard();
  });
}

void Connection::close() {
  if (phase_ == Phase::Closed) return;
  leaveIdle();
  phase_ = Phase::Closed;
  stop_.request_stop();
  disarm();
  file_.Reset();
  source_.reset();
  dropBody();
  room_ = {};
  waiting_ = false;
  beast::error_code ignored;
  socket_.close(ignored);
}

}  // namespace

int ConnectionCap(std::uint64_t descriptors) {
  const std::uint64_t reserve = std::min(descriptors / 2, std::max(kReservedDescriptors, descriptors / 4));
  const std::uint64_t cap = (descriptors - reserve) / 2;
  return static_cast<int>(std::clamp<std::uint64_t>(cap, 4, 1 << 20));
}

int PerAddressCap(int connections) { return std::max(16, connections / 16); }

int ProxyAddressCap(int connections) { return std::max(16, connections / 4); }

Result<std::unique_ptr<Listener>> Listener::Start(Application& app, const ListenOptions& options) {
  // A write to a peer that has gone must not end the process; sends use
  // MSG_NOSIGNAL, sendfile() cannot, so SIGPIPE is ignored.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // A fixed threshold also keeps glibc from raising it after the first
  // large block is freed, which would put the next bursts in the heap.
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  auto l = std::make_unique<ListenerImpl>(app, options);
  if (auto r = l->open(options); !r) return std::unexpected(r.error());
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace tivel::http

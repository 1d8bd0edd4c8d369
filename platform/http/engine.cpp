/*
 * Runs the libcurl multi handle behind a Client on one worker thread. Other threads only queue
 * requests through submit() and set flags. run() takes the queue under the mutex, turns each
 * request into a Job with its own request handle, drives libcurl, turns finished or expired
 * transfers into completions, and sleeps in curl_multi_poll until a time-out or a wake. libcurl's
 * header, body, read and seek callbacks run inside curl_multi_perform on that same thread and fill
 * the Job and its shared TransferState. Every call into caller code and every completion goes
 * through the PostGate, so once shutdown closes it nothing more reaches the callers.
 */
#include "platform/http/engine.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/deadline.hpp"
#include "platform/http/curl_handle.hpp"
#include "runtime/exit_owner.hpp"

namespace qorb::http {

namespace {

using Clock = std::chrono::steady_clock;

// Large enough that a multi-gigabit download is not a flood of tiny callbacks, small enough
// that the bytes of a stopped transfer are counted close to the moment they arrived.
constexpr long kReceiveBufferBytes = 128 * 1024;
// The longest single wait in curl_multi_poll, so the loop checks flags and deadlines at least once
// a second even when libcurl has no timer.
constexpr long kIdlePollMs = 1000;
// How long closing the gate waits for a post under way (see PostGate::close).
constexpr auto kPostGrace = std::chrono::milliseconds(100);

// Strips CR, LF, space and tab from the end but only space and tab from the start, which fits
// header lines that arrive ending in CRLF.
std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

}  // namespace

// Everything the worker keeps for one running request; libcurl's callbacks get a pointer to it.
struct Job {
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Request request;
    std::shared_ptr<TransferState> state;
    std::optional<Clock::time_point> head_deadline;
    // The head limit is no longer than any time-out libcurl keeps, so a libcurl time-out
    // before the head is that limit running out.
    bool head_limit_first = false;
    // The time of the head or of the last body piece; the idle deadline is counted from here.
    Clock::time_point last_piece;
    long max_redirects = 0;
    bool head_reported = false;
    bool aborted_by_callback = false;
    bool body_too_large = false;
    // libcurl keeps the piece it offered last and offers it again when the job resumes.
    bool paused = false;
    // The next upload byte to hand to libcurl; on_seek moves it back when libcurl has to send the
    // body again.
    std::size_t body_offset = 0;
    // Headers of the response being read; a new status line clears them, so only the final
    // response's headers remain.
    Fields pending_headers;
    // libcurl writes its detailed message here; run() prefers it to the generic curl_easy_strerror
    // text.
    char error_text[CURL_ERROR_SIZE] = {};

    // Calls one of the request's callbacks through the engine's gate; a closed gate answers
    // false, which aborts the request.
    template <class Callback, class... Args>
    bool call(const Callback& callback, Args&&... args) {
        // If the gate is closed, the lambda never runs and the default false aborts the request.
        bool keep = false;
        engine->gate().pass([&] { keep = callback(std::forward<Args>(args)...); });
        return keep;
    }

    // end() takes the handle out of the multi handle before it settles a Job, so the handle is
    // freed here only after that removal.
    ~Job() {
        if (header_list) curl_slist_free_all(header_list);
        if (easy) curl_easy_cleanup(easy);
    }
};

namespace {

bool is_followed_redirect(const Job& job, long status) {
    // A 304 is never a redirect to follow. With following off (max_redirects 0), every 3xx is the
    // final head.
    if (job.max_redirects <= 0 || status < 300 || status > 399 || status == 304) return false;
    const bool has_location =
        std::any_of(job.pending_headers.begin(), job.pending_headers.end(),
                    [](const auto& h) { return strcasecmp(h.first.c_str(), "location") == 0; });
    long so_far = 0;
    curl_easy_getinfo(job.easy, CURLINFO_REDIRECT_COUNT, &so_far);
    // libcurl follows only while its count is under the limit. With a limit of 10 and 10 already
    // followed, the eleventh 3xx is reported as the head.
    return has_location && so_far < job.max_redirects;
}

void report_head(Job& job, long status) {
    job.head_reported = true;
    Head head;
    head.status = static_cast<int>(status);
    // The reason phrase comes from the status code, never from the server's status line.
    head.reason = std::string(reason_phrase(head.status));
    head.headers = std::move(job.pending_headers);
    // A moved-from vector is valid but holds unspecified contents; clear() makes it reliably
    // empty.
    job.pending_headers.clear();
    // Idle time starts counting at the head, not at the request's start.
    job.last_piece = Clock::now();
    // on_head sees the head before it is stored. A false answer sets the flag, and on_header then
    // returns 0, so libcurl aborts.
    if (job.request.on_head && !job.call(job.request.on_head, head)) job.aborted_by_callback = true;
    {
        std::lock_guard lock(job.state->mu);
        job.state->head = std::move(head);
    }
    // The head is stored under the lock before head_known is set, so a woken head() always finds
    // it.
    job.engine->gate().pass([&] { job.state->head_known.set(); });
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    Job& job = *static_cast<Job*>(user);
    const size_t len = size * count;
    const std::string_view line = trim(std::string_view(data, len));
    // Header lines after the reported head are trailers and are dropped.
    if (job.head_reported) return len;  // trailers
    // A new status line starts another response, such as a redirect or an interim answer, so
    // headers gathered so far are dropped.
    if (line.starts_with("HTTP/")) {
        job.pending_headers.clear();
        return len;
    }
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim answers, proxy tunnels and redirects libcurl follows are not the response.
        if (status < 200 || is_followed_redirect(job, status)) {
            job.pending_headers.clear();
            return len;
        }
        report_head(job, status);
        // Returning anything other than the length makes libcurl abort the transfer; run() then
        // reports Cancelled because of the flag.
        return job.aborted_by_callback ? 0 : len;
    }
    const auto colon = line.find(':');
    // Lines without a colon are skipped; the value is trimmed on both sides.
    if (colon != std::string_view::npos)
        job.pending_headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim(line.substr(colon + 1))));
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    Job& job = *static_cast<Job*>(user);
    const size_t len = size * count;
    // A cancel is checked first; returning 0 makes libcurl abort the transfer.
    if (job.state->cancel_requested.load(std::memory_order_relaxed)) return 0;
    // Claiming the piece as consumed discards it without ending the transfer.
    if (!job.head_reported) return len;  // body of a redirect being followed
    if (job.aborted_by_callback) return 0;
    // Pausing makes libcurl keep this piece and offer it again after curl_easy_pause resumes the
    // transfer.
    if (job.state->body_held.load()) {
        job.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // last_piece is only ever read for the idle time-out, so it is updated only when one is set.
    if (job.request.idle_timeout) job.last_piece = Clock::now();
    if (job.request.on_data) {
        if (!job.call(job.request.on_data, std::string_view(data, len))) {
            job.aborted_by_callback = true;
            return 0;
        }
        return len;
    }
    std::lock_guard lock(job.state->mu);
    // The limit is checked before appending. With a limit of 100, 90 bytes held and a piece of 20,
    // the total of 110 is too much; the transfer aborts and run() reports Failed.
    if (job.request.body_limit && job.state->body.size() + len > *job.request.body_limit) {
        job.body_too_large = true;
        return 0;
    }
    job.state->body.append(data, len);
    return len;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    Job& job = *static_cast<Job*>(user);
    if (job.state->cancel_requested.load(std::memory_order_relaxed)) return CURL_READFUNC_ABORT;
    const std::string& body = *job.request.body;
    // body_offset never exceeds the body's size, because on_seek rejects larger offsets and this
    // adds at most the remainder, so the subtraction cannot wrap. A result of 0 ends the upload.
    const size_t n = std::min(size * count, body.size() - job.body_offset);
    std::memcpy(buffer, body.data() + job.body_offset, n);
    job.body_offset += n;
    // on_sent is called for each piece handed over, never for the final empty read.
    if (n > 0 && job.request.on_sent && !job.call(job.request.on_sent, n)) {
        job.aborted_by_callback = true;
        return CURL_READFUNC_ABORT;
    }
    return n;
}

int on_socket_options(void* user, curl_socket_t fd, curlsocktype purpose) {
    const int limit = *static_cast<const int*>(user);
    // Only the connection's main socket gets the limit, and the connection goes ahead whatever
    // setsockopt returns.
    if (purpose == CURLSOCKTYPE_IPCXN)
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
    return CURL_SOCKOPT_OK;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    Job& job = *static_cast<Job*>(user);
    // Only absolute positions inside the body are accepted; anything else tells libcurl it cannot
    // rewind.
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > job.request.body->size())
        return CURL_SEEKFUNC_CANTSEEK;
    job.body_offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::string with_query(CURL* easy, const std::string& url, const Fields& query) {
    if (query.empty()) return url;
    std::string out = url;
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : query) {
        char* k = curl_easy_escape(easy, key.data(), static_cast<int>(key.size()));
        char* v = curl_easy_escape(easy, value.data(), static_cast<int>(value.size()));
        out += fmt::format("{}{}={}", sep, k ? k : "", v ? v : "");
        curl_free(k);
        curl_free(v);
        sep = '&';
    }
    return out;
}

Error failed(std::string message) {
    return Error{Error::Kind::Failed, std::move(message)};
}

}  // namespace

// Stores the error under the lock, then sets both signals: head_known too, so a head() waiter also
// wakes on failure. Without an error, the head stored earlier is the result.
void complete(TransferState& state, std::optional<Error> error) {
    {
        std::lock_guard lock(state.mu);
        if (error) state.error = std::move(error);
    }
    state.head_known.set();
    state.ended.set();
}

// Waits up to kPostGrace for a post under way to leave the mutex, then marks the gate closed
// whether or not the lock was taken.
void PostGate::close() {
    std::unique_lock lock(mu_, std::defer_lock);
    (void)lock.try_lock_for(kPostGrace);
    closed_ = true;
}

std::expected<std::shared_ptr<Engine>, std::string> Engine::create(ClientOptions options) {
    init_libcurl();
    CURLM* multi = curl_multi_init();
    if (!multi) return std::unexpected(std::string("libcurl could not create a multi handle"));
    auto engine = std::make_shared<Engine>(std::move(options), multi);
    // The thread holds a shared_ptr to the engine, so the engine lives at least until run()
    // returns. It records its own id first, and shutdown and the destructor compare against that
    // id.
    engine->worker_ = std::thread([engine] {
        engine->worker_id_ = std::this_thread::get_id();
        engine->run();
    });
    return engine;
}

Engine::Engine(ClientOptions options, CURLM* multi) : options_(std::move(options)), multi_(multi) {}

Engine::~Engine() {
    // The worker holds the engine: it has returned from run() by now, or this is its last act.
    if (worker_.joinable()) {
        // The engine can die on its own worker when the worker drops the last reference; a thread
        // cannot join itself, so it detaches.
        if (std::this_thread::get_id() == worker_id_.load())
            worker_.detach();
        else
            worker_.join();
    }
    curl_multi_cleanup(multi_);
}

void Engine::submit(Request request, std::shared_ptr<TransferState> state) {
    {
        std::lock_guard lock(mu_);
        // Once stopping, a new request is completed as Cancelled at once, outside the lock, and
        // never reaches the worker.
        if (!stopping_) {
            incoming_.emplace_back(std::move(request), std::move(state));
            // A null state afterwards tells the code below that the request was queued and only a
            // wake is needed.
            state = nullptr;
        }
    }
    if (state)
        complete(*state, Error{Error::Kind::Cancelled, "the HTTP client is shut down"});
    else
        wake();
}

void Engine::wake() {
    // Makes the worker's current or next curl_multi_poll return at once.
    curl_multi_wakeup(multi_);
}

void Engine::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
}

bool Engine::shutdown(Clock::time_point deadline) {
    stop();
    // From the worker itself, for example inside a callback, waiting for the worker to end could
    // never succeed.
    if (std::this_thread::get_id() == worker_id_.load()) return false;
    // end_mu_ serialises concurrent shutdowns, so only one of them joins or detaches the thread.
    std::lock_guard end(end_mu_);
    std::unique_lock lock(mu_);
    // An earlier shutdown already joined or detached the thread; its recorded outcome is returned
    // again.
    if (!worker_.joinable()) return finished_;
    const bool ended = finished_changed_.wait_until(lock, deadline, [this] { return finished_; });
    lock.unlock();
    if (ended) {
        worker_.join();
        return true;
    }
    // At the deadline the gate is closed, so the still-running worker posts nothing more; it is
    // detached and keeps the engine alive through its own reference.
    gate_.close();
    worker_.detach();
    return false;
}

void Engine::run() {
    for (;;) {
        std::vector<std::pair<Request, std::shared_ptr<TransferState>>> fresh;
        bool stopping = false;
        {
            std::lock_guard lock(mu_);
            fresh.swap(incoming_);
            stopping = stopping_;
        }
        // A stop takes effect at the start of a round. Queued requests settle as Cancelled without
        // ever getting a handle, and running jobs are ended after the loop.
        if (stopping) {
            for (auto& [request, state] : fresh)
                settle(make_job(std::move(request), std::move(state)),
                       Error{Error::Kind::Cancelled, "the HTTP client is shut down"});
            break;
        }
        for (auto& [request, state] : fresh) begin(make_job(std::move(request), std::move(state)));
        // Released bodies resume before curl_multi_perform, so their kept pieces are delivered in
        // this round.
        resume_released();

        int running = 0;
        // All transfers advance here, and the header, body and read callbacks run inside this
        // call.
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;
            auto it = jobs_.find(easy);
            if (it == jobs_.end()) continue;
            Job& job = *it->second;
            // These cases come before the libcurl code because the callbacks' refusals reach
            // libcurl only as a generic write or abort error.
            if (job.body_too_large)
                end(easy, failed(fmt::format("the response body is larger than {} bytes",
                                             *job.request.body_limit)));
            else if (job.state->cancel_requested || job.aborted_by_callback)
                end(easy, Error{Error::Kind::Cancelled, "the request was cancelled"});
            else if (code == CURLE_OPERATION_TIMEDOUT && !job.head_reported && job.head_deadline &&
                     (job.head_limit_first || *job.head_deadline <= Clock::now()))
                // A libcurl time-out as long as the head limit fires at about the same moment,
                // and by libcurl's own millisecond clock it may be a little earlier; the
                // caller's limit is what ran out, so report it as such.
                end(easy, Error{Error::Kind::HeadTimeout, "no response head in time"});
            else if (code != CURLE_OK)
                end(easy, failed(job.error_text[0] ? job.error_text : curl_easy_strerror(code)));
            else
                end(easy, std::nullopt);
        }
        // This runs after the finished messages, so a transfer libcurl already completed is
        // reported by its own result.
        end_expired();
        // Sleeps until libcurl's timer, the nearest head or idle deadline, one second, or a wake,
        // whichever comes first.
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(poll_timeout_ms()), nullptr);
    }
    // The handles are gathered first because end() erases from jobs_.
    std::vector<CURL*> all;
    for (auto& [easy, job] : jobs_) all.push_back(easy);
    for (CURL* easy : all) end(easy, Error{Error::Kind::Cancelled, "the HTTP client is shut down"});
    {
        std::lock_guard lock(mu_);
        // finished_ is set under the mutex before the notify, so shutdown's predicate cannot miss
        // it.
        finished_ = true;
    }
    finished_changed_.notify_all();
}

std::unique_ptr<Job> Engine::make_job(Request request, std::shared_ptr<TransferState> state) {
    auto job = std::make_unique<Job>();
    job->engine = this;
    job->request = std::move(request);
    job->state = std::move(state);
    return job;
}

void Engine::begin(std::unique_ptr<Job> job) {
    Request& request = job->request;
    const auto connect_timeout =
        request.connect_timeout ? request.connect_timeout : options_.connect_timeout;
    const auto timeout = request.timeout ? request.timeout : options_.timeout;
    // These checks settle a request that is already over before any libcurl handle is made.
    if (job->state->cancel_requested)
        return settle(std::move(job), Error{Error::Kind::Cancelled, "the request was cancelled"});
    // A limit of zero or less means "at once", so it ends here and is never passed to libcurl,
    // which would read zero as no limit.
    if (request.head_timeout && request.head_timeout->count() <= 0)
        return settle(std::move(job), Error{Error::Kind::HeadTimeout, "no response head in time"});
    if (connect_timeout && connect_timeout->count() <= 0)
        return settle(std::move(job), failed("Connection timed out after 0 milliseconds"));
    if (timeout && timeout->count() <= 0)
        return settle(std::move(job), failed("Operation timed out after 0 milliseconds"));
    // libcurl reads the URL as a C string and sends header lines as given: a NUL would cut the
    // URL short, a line break would add header lines of the caller's text.
    if (request.url.find('\0') != std::string::npos)
        return settle(std::move(job), failed("the URL contains a NUL character"));
    // The three-character view includes the NUL. Name and value are checked as one string.
    for (const auto& [name, value] : request.headers)
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return settle(
                std::move(job),
                failed(fmt::format("the header {:?} contains a line break or NUL", name)));
    // A plain POST without a body sends an empty one, so the upload set-up below always has a body
    // to read.
    if (request.method == Method::Post && request.method_name.empty() && !request.body)
        request.body = std::make_shared<const std::string>();
    // With a method name given, a body is uploaded only if the request has one; otherwise only
    // Post uploads.
    const bool uploads =
        request.method_name.empty() ? request.method == Method::Post : request.body != nullptr;

    job->easy = new_request_handle();
    if (!job->easy)
        return settle(std::move(job), failed("libcurl could not create a request handle"));
    job->max_redirects = options_.max_redirects;
    if (request.head_timeout) {
        job->head_deadline = common::deadline_after(Clock::now(), *request.head_timeout);
        // For example, a head limit of 5 s with a connect limit of 10 s and no overall limit gives
        // true. A head limit of 5 s with a 3 s overall limit gives false, so a libcurl time-out at
        // 3 s is reported as Failed.
        job->head_limit_first = (!connect_timeout || *request.head_timeout <= *connect_timeout) &&
                                (!timeout || *request.head_timeout <= *timeout);
    }
    CURL* easy = job->easy;
    Job* self = job.get();

    const std::string url = with_query(easy, request.url, request.query);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, self);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, self->error_text);
    // With 0 redirects, following is off and the redirect answer is itself the head, as
    // is_followed_redirect assumes.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // HTTP/2 would multiplex parallel requests to one host onto one connection, which defeats
    // measuring with parallel streams.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (options_.unsent_limit) {
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, on_socket_options);
        // This points into `options_`, which lives as long as the engine and so as long as every
        // handle.
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &*options_.unsent_limit);
    }
    if (connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(connect_timeout->count()));
    if (timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, self);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, self);

    for (const auto& [name, value] : request.headers) {
        // libcurl drops "Name:" (no value) as a removal; "Name;" sends the empty header.
        const std::string line =
            value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
        self->header_list = curl_slist_append(self->header_list, line.c_str());
    }
    if (!request.method_name.empty()) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method_name.c_str());
        // A HEAD answer has no body; libcurl would otherwise wait for one.
        if (request.method_name == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    if (uploads) {
        // Without this libcurl waits up to a second for a "100 Continue" that many servers
        // never send.
        self->header_list = curl_slist_append(self->header_list, "Expect:");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, self);
        // A seek function lets libcurl rewind the body when it must send it again, instead of
        // failing the transfer.
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, self);
    }
    if (self->header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, self->header_list);

    if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK)
        return settle(std::move(job), failed(curl_multi_strerror(code)));
    // The Job becomes owned by jobs_ only after the add succeeded, and its handle is the key run()
    // looks it up by.
    jobs_.emplace(easy, std::move(job));
}

void Engine::end(CURL* easy, std::optional<Error> error) {
    auto it = jobs_.find(easy);
    if (it == jobs_.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    // A transfer that succeeded without a reported head still gets one, built from libcurl's
    // status, so finish() has a head to return.
    if (!error && !job->head_reported) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        report_head(*job, status);
    }
    settle(std::move(job), std::move(error));
}

void Engine::settle(std::unique_ptr<Job> job, std::optional<Error> error) {
    TransferState& state = *job->state;
    // With the gate closed, the Job, its handle and its request's callbacks are handed to
    // keep_forever instead of being destroyed on this thread.
    if (!gate_.pass([&] { complete(state, std::move(error)); }))
        runtime::keep_forever(std::shared_ptr<Job>(std::move(job)));
}

void Engine::resume_released() {
    for (auto& [easy, job] : jobs_) {
        // Only jobs that paused themselves and whose hold has since been lifted are resumed.
        if (!job->paused || job->state->body_held.load()) continue;
        job->paused = false;
        // Time spent held is the reader's, not the server's.
        job->last_piece = Clock::now();
        // Delivers the kept piece at once, on this thread; the job may pause again in it.
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }
}

void Engine::end_expired() {
    const auto now = Clock::now();
    // Expired handles are gathered first, because end() erases from jobs_.
    std::vector<std::pair<CURL*, Error>> expired;
    for (auto& [easy, job] : jobs_) {
        if (job->state->cancel_requested)
            expired.emplace_back(easy, Error{Error::Kind::Cancelled, "the request was cancelled"});
        else if (!job->head_reported && job->head_deadline && *job->head_deadline <= now)
            expired.emplace_back(easy, Error{Error::Kind::HeadTimeout, "no response head in time"});
        else if (job->head_reported && !job->paused && job->request.idle_timeout &&
                 common::deadline_after(job->last_piece, *job->request.idle_timeout) <= now)
            expired.emplace_back(easy, Error{Error::Kind::IdleTimeout, "the body stalled"});
    }
    for (auto& [easy, error] : expired) end(easy, std::move(error));
}

long Engine::poll_timeout_ms() {
    long wait = -1;
    curl_multi_timeout(multi_, &wait);
    // libcurl's -1 (no timer) and anything longer than kIdlePollMs both become kIdlePollMs.
    if (wait < 0 || wait > kIdlePollMs) wait = kIdlePollMs;
    const auto now = Clock::now();
    for (auto& [easy, job] : jobs_) {
        std::optional<Clock::time_point> deadline;
        if (!job->head_reported)
            deadline = job->head_deadline;
        else if (job->request.idle_timeout && !job->paused)
            deadline = common::deadline_after(job->last_piece, *job->request.idle_timeout);
        if (!deadline) continue;
        // Rounding up avoids waking just before a deadline. A deadline 2.3 ms away gives 3, and
        // one already past gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        wait = std::min(wait, std::max(0L, static_cast<long>(left)));
    }
    return wait;
}

}  // namespace qorb::http

// A real syslog daemon's end: a stream listener bound at a path. A thread
// accepts every connection (the library may open one per event, which would
// fill the backlog) and decodes RFC 6587 octet-counted frames "LEN SP MSG";
// a frame that does not start with a digit is taken to run to the next LF.
#ifndef HARNESS_SYSLOG_LISTENER_H
#define HARNESS_SYSLOG_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

class SyslogListener {
public:
    explicit SyslogListener(std::string path);  // binds, listens and starts
    ~SyslogListener();
    SyslogListener(const SyslogListener &) = delete;
    SyslogListener &operator=(const SyslogListener &) = delete;

    // The next decoded message (without its length prefix), in arrival order.
    // One written before the call is found however late the thread runs.
    std::optional<std::string> nextMessage(std::chrono::milliseconds timeout = 2s);
    // Every message until none came for quietTime (and, as above, every one
    // written before the call).
    std::vector<std::string> allMessages(std::chrono::milliseconds quietTime = 200ms);

    // Returns once the thread has accepted every connection made before the
    // call, decoded every byte written to them before the call and closed
    // each one whose writer had closed it. A test's count of messages or of
    // descriptors is then exact, however the thread was scheduled.
    void settle();

    // Reads what the accepted connections hold, then closes them: the
    // library's next write on one fails with EPIPE. New ones are accepted.
    void closeClients();
    // Stops the thread, closes everything and removes the socket file:
    // connects then fail with ENOENT (or ECONNREFUSED).
    void stop();
    // Binds and listens anew at the same path.
    void restart();

    const std::string &path() const { return path_; }
    int connectionsAccepted() const;              // since construction
    int openConnections() const;                  // accepted and not yet closed by either side
    std::vector<std::string> rawStreams() const;  // all bytes read, one entry per connection
    int framingErrors() const;                    // bad length prefixes seen

private:
    struct Client {
        int fd;
        size_t index;  // into raw_
        std::string pending;
    };
    void start();
    void loop();
    void readClient(Client &c, bool &closed);
    void decode(Client &c);
    void dropClients();
    void acceptPending();
    void readClients();
    void catchUp(std::unique_lock<std::mutex> &lock, bool anyMessage);

    std::string path_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable ready_, commandDone_;
    std::deque<std::string> messages_;
    std::vector<std::string> raw_;
    std::vector<Client> clients_;  // owned by the thread
    int accepted_ = 0, open_ = 0, framingErrors_ = 0;
    bool running_ = false;
    pid_t owner_ = -1;  // the process the thread runs in
    unsigned closeRequest_ = 0, closeDone_ = 0;
    unsigned settleRequest_ = 0, settleDone_ = 0;
};

}  // namespace harness

#endif

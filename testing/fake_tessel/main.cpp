// fake_tessel: started by the app's launcher in place of tessel ("-config <path> -mem 200").
// FAKE_TESSEL_SCRIPT names a file of directives, run in order until "serve":
//   out <text> / err <text>   a line on standard output / standard error
//   api                       listen on 127.0.0.1:<any> and print "API:127.0.0.1:<port>"
//   api-line <text>           print "API:<text>" without listening
//   listen <port>             answer the API on 127.0.0.1:<port>, printing nothing (a service)
//   proxy <port>              also accept (and close) connections on 127.0.0.1:<port>
//   ignore-term               SIGTERM no longer ends the process
//   record-config <file>      write "<octal mode> <content>" of the -config file to <file>
//   stats <json>              queue a /stats reply; the last one repeats ("hang" never answers)
//   switch <json>             the reply to POST /switch (default {"ok":true})
//   sleep <ms>
//   wait-file <path>          hold until the file exists (the test says when to go on)
//   exit <code>
//   serve                     answer HTTP until SIGTERM
// Requests without "Authorization: Bearer $BRENLOW_API_TOKEN" (when set) get 401. Every request
// line is appended to FAKE_TESSEL_LOG when set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_term = 0;
bool g_ignore_term = false;

void on_term(int) {
    if (!g_ignore_term) g_term = 1;
}

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "FATAL bind %d: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void say(FILE* f, const std::string& line) {
    std::fputs((line + "\n").c_str(), f);
    std::fflush(f);
}

std::string config_path(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-config") return argv[i + 1];
    return {};
}

struct Http {
    std::vector<std::string> stats;
    std::size_t next_stats = 0;
    std::string switch_reply = R"({"ok":true})";
    std::string token;
    std::string log_path;

    void note(const std::string& request_line) const {
        if (log_path.empty()) return;
        std::ofstream(log_path, std::ios::app) << request_line << "\n";
    }

    // One request per connection; "hang" keeps the connection open unanswered.
    void answer(int fd, std::vector<int>& hung) {
        std::string req;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const auto got = ::read(fd, buf, sizeof buf);
            if (got <= 0) break;
            req.append(buf, static_cast<std::size_t>(got));
            const auto head_end = req.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            std::size_t length = 0;
            if (auto cl = req.find("Content-Length:"); cl != std::string::npos && cl < head_end)
                length = std::strtoul(req.c_str() + cl + 15, nullptr, 10);
            else if (auto cl2 = req.find("content-length:"); cl2 != std::string::npos && cl2 < head_end)
                length = std::strtoul(req.c_str() + cl2 + 15, nullptr, 10);
            if (req.size() >= head_end + 4 + length) break;
        }
        const std::string line = req.substr(0, req.find("\r\n"));
        note(line);
        int status = 200;
        std::string body;
        if (!token.empty() && req.find("Authorization: Bearer " + token + "\r\n") == std::string::npos &&
            req.find("authorization: Bearer " + token + "\r\n") == std::string::npos) {
            status = 401;
            body = R"({"error":"request refused: missing or wrong API token"})";
        } else if (line.rfind("GET /stats ", 0) == 0) {
            body = stats.empty() ? R"({"running":true})" : stats[std::min(next_stats, stats.size() - 1)];
            if (next_stats < stats.size()) ++next_stats;
            if (body == "hang") {
                hung.push_back(fd);
                return;
            }
        } else if (line.rfind("POST /switch ", 0) == 0) {
            body = switch_reply;
        } else if (line.rfind("POST /stop ", 0) == 0) {
            body = R"({"ok":true})";
        } else {
            status = 404;
            body = R"({"error":"not found"})";
        }
        std::ostringstream out;
        out << "HTTP/1.1 " << status << (status == 200 ? " OK" : " Error") << "\r\nContent-Type: application/json\r\n"
            << "Content-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
            << body;
        const std::string text = out.str();
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
};

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa{};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const char* script_path = std::getenv("FAKE_TESSEL_SCRIPT");
    if (!script_path) {
        say(stderr, "FATAL FAKE_TESSEL_SCRIPT is not set");
        return 1;
    }
    Http http;
    if (const char* t = std::getenv("BRENLOW_API_TOKEN")) http.token = t;
    if (const char* l = std::getenv("FAKE_TESSEL_LOG")) http.log_path = l;

    std::vector<int> listeners;
    int api = -1;
    std::ifstream script(script_path);
    std::string directive;
    bool serve = false;
    while (!serve && std::getline(script, directive)) {
        const auto space = directive.find(' ');
        const std::string word = directive.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : directive.substr(space + 1);
        if (word == "out") say(stdout, rest);
        else if (word == "err") say(stderr, rest);
        else if (word == "api") {
            api = listen_on(0);
            listeners.push_back(api);
            say(stdout, "API:127.0.0.1:" + std::to_string(port_of(api)));
        } else if (word == "api-line") say(stdout, "API:" + rest);
        else if (word == "listen") {
            api = listen_on(std::atoi(rest.c_str()));
            listeners.push_back(api);
        }
        else if (word == "proxy") listeners.push_back(listen_on(std::atoi(rest.c_str())));
        else if (word == "ignore-term") g_ignore_term = true;
        else if (word == "record-config") {
            const auto path = config_path(argc, argv);
            struct stat st{};
            const int mode = ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
            std::ifstream in(path);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(rest) << std::oct << mode << " " << content;
        } else if (word == "stats") http.stats.push_back(rest);
        else if (word == "switch") http.switch_reply = rest;
        else if (word == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        else if (word == "wait-file") {
            struct stat st{};
            while (::stat(rest.c_str(), &st) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        else if (word == "exit") return std::atoi(rest.c_str());
        else if (word == "serve") serve = true;
    }

    std::vector<int> hung;
    while (!g_term) {
        std::vector<pollfd> fds;
        for (int l : listeners)
            fds.push_back({l, POLLIN, 0});
        if (fds.empty()) {
            ::pause();
            continue;
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (const auto& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            const int c = ::accept(p.fd, nullptr, nullptr);
            if (c < 0) continue;
            if (p.fd == api)
                http.answer(c, hung);
            else
                ::close(c);
        }
    }
    return 0;
}

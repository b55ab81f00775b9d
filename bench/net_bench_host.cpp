// The host side of net_bench: a plain TCP transfer over loopback and the
// tavo-cluster process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using clk = std::chrono::steady_clock;

// Plain TCP over loopback: the same bytes in 128 KiB writes.
double tcp_baseline(unsigned long long kBytes, unsigned chunk) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t len = sizeof a;
    // The port is still zero here, so bind picks a free one; getsockname below writes it back into
    // a, where connect finds it.
    bind(l, (sockaddr*)&a, sizeof a);
    // Listening starts before the reader thread, so connect can succeed through the backlog even
    // when accept has not run yet.
    listen(l, 1);
    getsockname(l, (sockaddr*)&a, &len);
    std::thread reader([l, kBytes, chunk] {
        int c = accept(l, nullptr, nullptr);
        std::vector<char> b(chunk);
        uint64_t got = 0;
        // recv may return less than a chunk, so the loop counts bytes, not calls; an error or the
        // peer's close ends it early.
        while (got < kBytes) {
            long r = recv(c, b.data(), b.size(), 0);
            if (r <= 0) break;
            got += (uint64_t)r;
        }
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    connect(s, (sockaddr*)&a, sizeof a);
    std::vector<char> b(chunk, 'x');
    auto t0 = clk::now();
    for (uint64_t sent = 0; sent < kBytes;) {
        long w = send(s, b.data(), b.size(), 0);
        if (w <= 0) break;
        sent += (uint64_t)w;
    }
    // The clock stops after the reader is done: send returns once the bytes are in the socket
    // buffer, which is not yet delivery.
    reader.join();
    double sec = std::chrono::duration<double>(clk::now() - t0).count();
    close(s);
    close(l);
    // Decimal megabytes per second: 1e9 bytes in 0.5 s give 2000.
    return (double)kBytes / sec / 1e6;
}

int start_cluster(const std::string& self, const std::string& conf_path, uint32_t mgr) {
    std::ofstream conf(conf_path);
    // mgr is in host order with the first octet on top: 0x7F000001 is written as 127.0.0.1.
    conf << "group net-bench\nmanager " << ((mgr >> 24) & 255) << "." << ((mgr >> 16) & 255) << "."
         << ((mgr >> 8) & 255) << "." << (mgr & 255) << " 8454\nmulticast off\nstores 3\n"
         << "volume r1 41\nlayer r1 41 64 1 1,2,3\nvolume r3 43\nlayer r3 43 64 3 1,2,3\n";
    conf.close();
    // The slash is kept, so "out/net_bench" gives "out/". Without a slash rfind returns npos, npos
    // + 1 wraps to 0 and dir is empty.
    std::string dir = self.substr(0, self.rfind('/') + 1);
    std::string prog = dir + "tavo-cluster";
    // It runs until its standard input ends: the write end stays open here.
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        close(out[0]);
        // A copy of the write end left in the child would keep its own standard input from ever
        // ending.
        close(in[1]);
        execl(prog.c_str(), prog.c_str(), conf_path.c_str(), (char*)nullptr);
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // With this copy closed, the read below sees end of file if the child exits before it is
    // ready.
    close(out[1]);
    close(in[0]);
    // Wait for its "ready" line.
    std::string text;
    char c;
    while (text.find("ready") == std::string::npos && read(out[0], &c, 1) == 1) text += c;
    return pid;
}


void stop_cluster(int pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Gives host order, the form start_cluster takes for mgr; to_net is the way back.
uint32_t parse_inet(const char* text) { return ntohl(inet_addr(text)); }
uint32_t to_net(uint32_t host) { return htonl(host); }
int my_pid(void) { return (int)getpid(); }

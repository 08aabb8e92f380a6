// mdns-flood --rate N [--senders K] [--interface ADDRESS] [--name NAME] [--questions Q]: a
// steady flood of valid mDNS queries (Q PTR questions for NAME, default one for
// _kavra._tcp.local; a querier may ask many questions in one datagram) multicast to
// 224.0.0.251:5353 out of the interface with ADDRESS, N datagrams a second in all, from K
// sockets of their own (so from K source ports), until killed. Looped back to this host,
// so that a responder here gets every one of them. Replies are read and thrown away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> ptrQuery(const std::string& name, int questions) {
    // ID 0, no flags, `questions` questions: the first spelled out, the others pointing to it.
    std::vector<std::uint8_t> q = {0, 0, 0, 0, static_cast<std::uint8_t>(questions >> 8),
                                   static_cast<std::uint8_t>(questions), 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 12, 0, 1});  // root, PTR, IN
    for (int i = 1; i < questions; ++i) q.insert(q.end(), {0xC0, 12, 0, 12, 0, 1});
    return q;
}

std::int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    long rate = 0;
    int senders = 3;
    int questions = 1;
    std::string interface = "0.0.0.0";
    std::string name = "_kavra._tcp.local";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rate") rate = std::atol(argv[i + 1]);
        else if (flag == "--senders") senders = std::atoi(argv[i + 1]);
        else if (flag == "--interface") interface = argv[i + 1];
        else if (flag == "--name") name = argv[i + 1];
        else if (flag == "--questions") questions = std::atoi(argv[i + 1]);
    }
    if (rate <= 0 || senders <= 0 || questions <= 0 || questions > 1000) {
        std::fprintf(stderr, "usage: mdns-flood --rate N [--senders K] [--interface ADDRESS] [--name NAME] "
                             "[--questions Q]\n");
        return 2;
    }

    in_addr outgoing{};
    inet_pton(AF_INET, interface.c_str(), &outgoing);
    std::vector<int> sockets;
    for (int i = 0; i < senders; ++i) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int loop = 1;
        if (s < 0 || ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0 ||
            ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
            std::perror("mdns-flood: socket");
            return 1;
        }
        sockets.push_back(s);
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    const std::vector<std::uint8_t> query = ptrQuery(name, questions);

    // Paced in steps of 1 ms: each step sends what the rate owes since the start.
    const std::int64_t start = nowNs();
    long sent = 0;
    std::uint8_t sink[9000];
    for (;;) {
        const std::int64_t owed = (nowNs() - start) * rate / 1000000000;
        for (; sent < owed; ++sent) {
            const int s = sockets[static_cast<std::size_t>(sent % senders)];
            ::sendto(s, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
        }
        for (int s : sockets)
            while (::recv(s, sink, sizeof sink, 0) > 0) {
            }
        timespec step{0, 1000000};
        ::nanosleep(&step, nullptr);
    }
}

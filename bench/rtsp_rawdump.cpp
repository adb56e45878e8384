// The floor of the RTSP benchmark: plays an RTSP URL over TCP (DESCRIBE,
// SETUP of every track, PLAY) and writes every byte received after the
// PLAY reply to a file, with plain blocking reads of 64 KiB and one write
// each. No parsing: what any recorder pays at least to take the stream in
// and put it on disk.
//
//   rtsp_rawdump rtsp://127.0.0.1:PORT/path OUTFILE
// Runs until SIGTERM or the server closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Holds one RTSP conversation over a single socket and then becomes a plain copy loop from that
// socket to the output file. Each request waits for its reply before the next is sent, and all of
// them share the socket in g_fd and the unread bytes in g_pending. DESCRIBE supplies the track
// addresses, and the SETUP replies supply the session that PLAY names. Whatever g_pending holds
// after the PLAY reply is written first, so the file starts with the first byte behind that reply.
int g_fd = -1;
std::string g_pending; // bytes read past the last reply

bool send_all(const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(g_fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return false;
        // write may take only part of the data, so the rest is offered again.
        off += (size_t)n;
    }
    return true;
}

// One reply: its head, and its body by Content-Length.
bool read_reply(std::string *head, std::string *body)
{
    char buf[4096];
    size_t end;
    for (;;) {
        // A shared stream already playing may send media before the reply.
        while (g_pending.size() >= 4 && g_pending[0] == '$') {
            // An interleaved frame is '$', a channel byte, a 16-bit big-endian length and the
            // payload. Length bytes 0x05 0x90 mean 1424, so 1428 bytes are dropped.
            size_t len = 4 + (((size_t)(uint8_t)g_pending[2] << 8) | (uint8_t)g_pending[3]);
            // The frame is incomplete: this leaves the inner loop only, and more is read below.
            if (g_pending.size() < len)
                break;
            g_pending.erase(0, len);
        }
        // A blank line is searched for only when no frame is in front, since media bytes could
        // contain one. end is set here and used after the loop.
        if (!g_pending.empty() && g_pending[0] != '$' &&
            (end = g_pending.find("\r\n\r\n")) != std::string::npos)
            break;
        ssize_t n = read(g_fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        g_pending.append(buf, (size_t)n);
    }
    *head = g_pending.substr(0, end + 4);
    g_pending.erase(0, end + 4);
    size_t len = 0;
    // The header must be spelled exactly like this; without it the body is taken as empty.
    size_t at = head->find("Content-Length:");
    if (at != std::string::npos)
        len = strtoul(head->c_str() + at + 15, nullptr, 10);
    while (g_pending.size() < len) {
        ssize_t n = read(g_fd, buf, sizeof(buf));
        if (n <= 0)
            return false;
        g_pending.append(buf, (size_t)n);
    }
    *body = g_pending.substr(0, len);
    // Bytes behind the body stay for the next reply or for the file.
    g_pending.erase(0, len);
    // head and body are filled for other status codes too, so main can print the refusal.
    return head->compare(0, 12, "RTSP/1.0 200") == 0;
}

bool request(const std::string &method, const std::string &url, int cseq,
             const std::string &extra, std::string *head, std::string *body)
{
    // extra holds complete header lines, each with its own line end; the last line end here is the
    // blank line that closes the request.
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                      "\r\nUser-Agent: rawdump\r\n" + extra + "\r\n";
    return send_all(req) && read_reply(head, body);
}

// name includes its colon and is matched by exact case. The value ends at ';' or the line end, so
// "Session: 1234;timeout=60" gives "1234". A missing header gives an empty string.
std::string header_value(const std::string &head, const char *name)
{
    size_t at = head.find(name);
    if (at == std::string::npos)
        return "";
    at += strlen(name);
    while (at < head.size() && head[at] == ' ')
        at++;
    size_t end = head.find_first_of(";\r", at);
    return head.substr(at, end - at);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || strncmp(argv[1], "rtsp://", 7) != 0) {
        fprintf(stderr, "usage: rtsp_rawdump rtsp://HOST:PORT/PATH OUTFILE\n");
        return 2;
    }
    std::string url = argv[1];
    std::string hostport = url.substr(7, url.find('/', 7) - 7);
    std::string host = hostport.substr(0, hostport.find(':'));
    // 554 is the default port of RTSP.
    int port = hostport.find(':') != std::string::npos
                   ? atoi(hostport.c_str() + hostport.find(':') + 1)
                   : 554;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        fprintf(stderr, "rtsp_rawdump: an IPv4 address is needed: %s\n", host.c_str());
        return 2;
    }
    g_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (g_fd < 0 || connect(g_fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        perror("rtsp_rawdump: connect");
        return 1;
    }
    std::string head, body;
    int cseq = 1;
    if (!request("DESCRIBE", url, cseq++, "Accept: application/sdp\r\n", &head, &body)) {
        fprintf(stderr, "rtsp_rawdump: DESCRIBE failed:\n%s", head.c_str());
        return 1;
    }
    std::string base = header_value(head, "Content-Base:");
    if (base.empty())
        base = url;
    // Relative track names are appended directly to base, so it has to end in a slash.
    if (base.back() != '/')
        base += '/';
    std::vector<std::string> controls;
    size_t at = 0;
    bool in_media = false;
    while ((at = body.find('\n', at)) != std::string::npos) {
        at++;
        // A control line before the first "m=" belongs to the whole presentation and not to a
        // track, so it gets no SETUP.
        if (body.compare(at, 2, "m=") == 0)
            in_media = true;
        if (in_media && body.compare(at, 10, "a=control:") == 0) {
            std::string c = body.substr(at + 10, body.find_first_of("\r\n", at) - at - 10);
            // An absolute control address is used as it is.
            controls.push_back(c.compare(0, 7, "rtsp://") == 0 ? c : base + c);
        }
    }
    std::string session;
    for (size_t i = 0; i < controls.size(); i++) {
        // Each track takes a pair of channels, the even one for RTP and the odd one for RTCP: the
        // second track asks for 2-3.
        std::string t = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) +
                        "-" + std::to_string(2 * i + 1) + "\r\n";
        // The first SETUP has no session to name; later ones name it so that all tracks join the
        // same one.
        if (!session.empty())
            t += "Session: " + session + "\r\n";
        if (!request("SETUP", controls[i], cseq++, t, &head, &body)) {
            fprintf(stderr, "rtsp_rawdump: SETUP failed:\n%s", head.c_str());
            return 1;
        }
        session = header_value(head, "Session:");
    }
    if (!request("PLAY", url, cseq++, "Session: " + session + "\r\nRange: npt=0.000-\r\n",
                 &head, &body)) {
        fprintf(stderr, "rtsp_rawdump: PLAY failed:\n%s", head.c_str());
        return 1;
    }
    // Opened only after PLAY succeeded, so a failed set-up leaves an existing file untouched.
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        perror("rtsp_rawdump: open");
        return 1;
    }
    if (!g_pending.empty() && write(out, g_pending.data(), g_pending.size()) < 0)
        return 1;
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = read(g_fd, buf, sizeof(buf));
        // A close by the server and a read error both end the recording with exit status 0.
        if (n <= 0)
            break;
        // A short write counts as a failure, since going on would leave a gap in the file.
        if (write(out, buf, (size_t)n) != n) {
            perror("rtsp_rawdump: write");
            return 1;
        }
    }
    close(out);
    return 0;
}

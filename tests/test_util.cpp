// Tests of the URL, Base64, hex and connect helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/sys_os.h"
#include "base/util.h"

struct UrlCase {
    const char *url;
    const char *scheme, *user, *pass, *host;
    int port;
    const char *path;
    const char *shown; // as printed and logged
};

// One reading of a URL connects and masks: the credentials sent are what
// the printed URL hides, and a URL that reads two ways is refused (no
// host) and printed with the most hidden.
TEST(Util, UrlSplitAndMaskReadAlike)
{
    const UrlCase cases[] = {
        {"rtsp://admin:p%40ss:x@[fe80::1]:554/live?x=1", "rtsp", "admin", "p@ss:x", "fe80::1", 554,
         "/live?x=1", "rtsp://admin:***@[fe80::1]:554/live?x=1"},
        {"rtmp://host/app", "rtmp", "", "", "host", -1, "/app", "rtmp://host/app"},
        {"http://u:p@cam.local:8080", "http", "u", "p", "cam.local", 8080, "",
         "http://u:***@cam.local:8080"},
        {"rtsp://user@host/", "rtsp", "", "", "host", -1, "/", "rtsp://user@host/"},
        {"rtsp://host:554/p", "rtsp", "", "", "host", 554, "/p", "rtsp://host:554/p"},
        // A password holds '@', ':', '/', '?' and '#' unencoded: the user
        // info ends at the last '@' that a host follows.
        {"http://a:b@c:d@host/x", "http", "a", "b@c:d", "host", -1, "/x", "http://a:***@host/x"},
        {"rtsp://admin:Se?cret9@10.0.0.5/ch1?a=b", "rtsp", "admin", "Se?cret9", "10.0.0.5", -1,
         "/ch1?a=b", "rtsp://admin:***@10.0.0.5/ch1?a=b"},
        {"rtsp://admin:Pa/ss9@cam:8554/live", "rtsp", "admin", "Pa/ss9", "cam", 8554, "/live",
         "rtsp://admin:***@cam:8554/live"},
        {"http://u:a#b/c?d@[::1]:80/s", "http", "u", "a#b/c?d", "::1", 80, "/s",
         "http://u:***@[::1]:80/s"},
        {"rtsp://admin:Se?cret9@cam/ch1", "rtsp", "admin", "Se?cret9", "cam", -1, "/ch1",
         "rtsp://admin:***@cam/ch1"},
        {"http://admin:Pa#ss9@cam.local/video.mjpg", "http", "admin", "Pa#ss9", "cam.local", -1,
         "/video.mjpg", "http://admin:***@cam.local/video.mjpg"},
        {"rtsp://u:p@x@[::1]:554/", "rtsp", "u", "p@x", "::1", 554, "/", "rtsp://u:***@[::1]:554/"},
        {"rtsp://a:b@host/p/@/q", "rtsp", "a", "b", "host", -1, "/p/@/q",
         "rtsp://a:***@host/p/@/q"},
        {"rtsp://a&b:c&d@host/x", "rtsp", "a&b", "c&d", "host", -1, "/x", "rtsp://a&b:***@host/x"},
        // An '@' in the path of a URL without a password.
        {"http://cam/snap?mail=a@b.c", "http", "", "", "cam", -1, "/snap?mail=a@b.c",
         "http://cam/snap?mail=a@b.c"},
        {"http://cam:80/snap?mail=a%40b.c", "http", "", "", "cam", 80, "/snap?mail=a%40b.c",
         "http://cam:80/snap?mail=a%40b.c"},
        // Two readings (a host without credentials, or a user info up to an
        // '@' in what would be the path): refused, printed with the most
        // hidden.
        {"rtsp://localhost/..:PASSWORD/..@localhost:554/cam", "rtsp", "", "", "", -1, "/cam",
         "rtsp://localhost/..:***@localhost:554/cam"},
        {"rtmp://localhost/..:PASSWORD/..@localhost:1935/live/s", "rtmp", "", "", "", -1, "/live/s",
         "rtmp://localhost/..:***@localhost:1935/live/s"},
        {"http://localhost/..:PASSWORD/..@localhost:8080/v.mjpg", "http", "", "", "", -1, "/v.mjpg",
         "http://localhost/..:***@localhost:8080/v.mjpg"},
        {"rtsp://admin:12/34@host/x@y", "rtsp", "", "", "", -1, "", "rtsp://admin:***@y"},
        {"rtsp://admin:1234/x@host/", "rtsp", "", "", "", -1, "/", "rtsp://admin:***@host/"},
        {"http://cam:80/snap?mail=a@b.c", "http", "", "", "", -1, "", "http://cam:***@b.c"},
        {"rtsp://user@host/x:y@z", "rtsp", "", "", "", -1, "", "rtsp://user@host/x:***@z"},
        // The plain reading carries credentials of its own: the password
        // would go to the host named later (in a query, a fragment).
        {"rtsp://admin:BasicPw77@127.0.0.1:47201/cam?notify=ops@127.0.0.1:47300", "rtsp", "", "",
         "", -1, "", "rtsp://admin:***@127.0.0.1:47300"},
        {"rtsp://admin:BasicPw77@127.0.0.1:47201/cam#frag@127.0.0.1:47300", "rtsp", "", "", "", -1,
         "", "rtsp://admin:***@127.0.0.1:47300"},
        {"http://admin:BasicPw77@127.0.0.1:47201/v.mjpg?to=ops@127.0.0.1:47300", "http", "", "", "",
         -1, "", "http://admin:***@127.0.0.1:47300"},
        {"rtsp://admin:P@ss/w?o#rd:9@host", "rtsp", "", "", "", -1, "", "rtsp://admin:***@host"},
        {"rtsp://u@h:1/a?x@h2:2/b", "rtsp", "", "", "", -1, "", "rtsp://u@h:***@h2:2/b"},
        // Read plainly, a query before the password's ':' holds a secret.
        {"rtsp://h/a?token=T0k3n:x@h2/b", "rtsp", "", "", "", -1, "",
         "rtsp://h/a?token=***:***@h2/b"},
        // Query secrets, however the query is written.
        {"srt://[::1]:9000?streamid=cam", "srt", "", "", "::1", 9000, "?streamid=cam",
         "srt://[::1]:9000?streamid=cam"},
        {"srt://h:9000?streamid=cam&amp;passphrase=0123456789ab", "srt", "", "", "h", 9000,
         "?streamid=cam&amp;passphrase=0123456789ab",
         "srt://h:9000?streamid=cam&amp;passphrase=***"},
        {"srt://h:9000?streamid=a&PassPhrase=0123456789ab&latency=200", "srt", "", "", "h", 9000,
         "?streamid=a&PassPhrase=0123456789ab&latency=200",
         "srt://h:9000?streamid=a&PassPhrase=***&latency=200"},
        // A ';' is part of a value: values are masked whole.
        {"srt://h:9000?streamid=a;b&pass%70hrase=Semi;colon123&pbkeylen=16", "srt", "", "", "h",
         9000, "?streamid=a;b&pass%70hrase=Semi;colon123&pbkeylen=16",
         "srt://h:9000?streamid=a;b&pass%70hrase=***&pbkeylen=16"},
        {"srt://h:9000?streamid=a;passphrase=no", "srt", "", "", "h", 9000,
         "?streamid=a;passphrase=no", "srt://h:9000?streamid=a;passphrase=no"},
        {"rtsp://cam/live?pwd=ab;cd&x=1", "rtsp", "", "", "cam", -1, "/live?pwd=ab;cd&x=1",
         "rtsp://cam/live?pwd=***&x=1"},
        {"srt://h:9000?%50ASSPHRASE=a%26b&amp;amp;passphrase=x", "srt", "", "", "h", 9000,
         "?%50ASSPHRASE=a%26b&amp;amp;passphrase=x",
         "srt://h:9000?%50ASSPHRASE=***&amp;amp;passphrase=***"},
        {"srt://h:9000?passphrase=&passphrase=x", "srt", "", "", "h", 9000,
         "?passphrase=&passphrase=x", "srt://h:9000?passphrase=***&passphrase=***"},
        {"srt://h:9000?streamid=passphrase=no", "srt", "", "", "h", 9000, "?streamid=passphrase=no",
         "srt://h:9000?streamid=passphrase=no"},
        // A password inside an SRT stream id, as media servers take one.
        {"srt://h:8890?streamid=read:cam1:viewer:S3cret&latency=200", "srt", "", "", "h", 8890,
         "?streamid=read:cam1:viewer:S3cret&latency=200",
         "srt://h:8890?streamid=read:cam1:viewer:***&latency=200"},
        {"srt://h:8890?streamid=publish:a/b:u:p:w:query=1", "srt", "", "", "h", 8890,
         "?streamid=publish:a/b:u:p:w:query=1",
         "srt://h:8890?streamid=publish:a/b:u:***:w:query=1"},
        {"srt://h:8890?streamid=READ%3Acam%3Au%3Ap%40ss", "srt", "", "", "h", 8890,
         "?streamid=READ%3Acam%3Au%3Ap%40ss", "srt://h:8890?streamid=READ%3Acam%3Au%3A***"},
        {"srt://h:8890?streamid=#!::r=cam,u=admin,s=Pw9,m=request", "srt", "", "", "h", 8890,
         "?streamid=#!::r=cam,u=admin,s=Pw9,m=request",
         "srt://h:8890?streamid=#!::r=cam,u=admin,s=***,m=request"},
        {"srt://h:8890?streamid=%23!%3A%3Au%3Dadmin%2Cs%3DPw9", "srt", "", "", "h", 8890,
         "?streamid=%23!%3A%3Au%3Dadmin%2Cs%3DPw9",
         "srt://h:8890?streamid=%23!%3A%3Au%3Dadmin%2Cs%3D***"},
        // No password in these: the stream id shows as written.
        {"srt://h:8890?streamid=read:cam1", "srt", "", "", "h", 8890, "?streamid=read:cam1",
         "srt://h:8890?streamid=read:cam1"},
        {"srt://h:8890?streamid=readers:a:b:c", "srt", "", "", "h", 8890, "?streamid=readers:a:b:c",
         "srt://h:8890?streamid=readers:a:b:c"},
        {"srt://h:8890?streamid=#!::r=cam,session=1", "srt", "", "", "h", 8890,
         "?streamid=#!::r=cam,session=1", "srt://h:8890?streamid=#!::r=cam,session=1"},
        {"http://cam/video.cgi?user=admin&pwd=Secret1&Token=abc#f", "http", "", "", "cam", -1,
         "/video.cgi?user=admin&pwd=Secret1&Token=abc#f",
         "http://cam/video.cgi?user=admin&pwd=***&Token=***"},
        {"rtmp://u:pw@h/live/s?key=k1 conn=S:tok live=1", "rtmp", "u", "pw", "h", -1,
         "/live/s?key=k1 conn=S:tok live=1", "rtmp://u:***@h/live/s?key=*** conn=*** live=1"},
        // librtmp's option values: URLs and queries masked in them too.
        {"rtmp://127.0.0.1:47500/live/cam app=live?authmod=adobe&user=u&pass=AppSecret1 "
         "tcUrl=rtmp://u:TcSecret2@127.0.0.1:47500/live",
         "rtmp", "", "", "127.0.0.1", 47500,
         "/live/cam app=live?authmod=adobe&user=u&pass=AppSecret1 "
         "tcUrl=rtmp://u:TcSecret2@127.0.0.1:47500/live",
         "rtmp://127.0.0.1:47500/live/cam app=live?authmod=***&user=u&pass=*** "
         "tcUrl=rtmp://u:***@127.0.0.1:47500/live"},
        {"rtmp://h/a app=live?user=u&amp;pass=A1 playpath=cam?token=T2 swfUrl=http://u:S3@h/p.swf",
         "rtmp", "", "", "h", -1,
         "/a app=live?user=u&amp;pass=A1 playpath=cam?token=T2 swfUrl=http://u:S3@h/p.swf",
         "rtmp://h/a app=live?user=u&amp;pass=*** playpath=cam?token=*** "
         "swfUrl=http://u:***@h/p.swf"},
        {"just/a/path", "", "", "", "", -1, "just/a/path", "just/a/path"},
        {"http://user%20name:a+b@h/", "http", "user name", "a b", "h", -1, "/",
         "http://user%20name:***@h/"},
        {"", "", "", "", "", -1, "", ""},
    };
    for (const auto &c : cases) {
        char scheme[16], user[32], pass[32], host[64], path[256], shown[256];
        int port = 0;
        url_split(c.url, scheme, sizeof(scheme), user, sizeof(user), pass, sizeof(pass), host,
                  sizeof(host), &port, path, sizeof(path));
        EXPECT_STREQ(c.scheme, scheme) << c.url;
        EXPECT_STREQ(c.user, user) << c.url;
        EXPECT_STREQ(c.pass, pass) << c.url;
        EXPECT_STREQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        if (*c.host != '\0' || *c.scheme == '\0') {
            EXPECT_STREQ(c.path, path) << c.url;
        }
        URL_PARTS u;
        EXPECT_EQ(*c.host != '\0' || *c.scheme == '\0', url_parse(c.url, &u)) << c.url;
        EXPECT_STREQ(c.shown, url_mask_password(c.url, shown, sizeof(shown))) << c.url;
        if (*pass == '\0' || *c.host == '\0') {
            continue;
        }
        // The printed URL reads as the same user, host, port and path,
        // with "***" for the password.
        char user2[32], pass2[32], host2[64];
        int port2 = 0;
        url_split(shown, nullptr, 0, user2, sizeof(user2), pass2, sizeof(pass2), host2,
                  sizeof(host2), &port2, nullptr, 0);
        EXPECT_STREQ(user, user2) << c.url;
        EXPECT_STREQ("***", pass2) << c.url;
        EXPECT_STREQ(host, host2) << c.url;
        EXPECT_EQ(port, port2) << c.url;
    }
    // Outputs may be omitted and are cut to their size.
    char host[4];
    url_split("rtsp://longhostname/x", nullptr, 0, nullptr, 0, nullptr, 0, host, sizeof(host),
              nullptr, nullptr, 0);
    EXPECT_STREQ("lon", host);
}

// Received messages: every URL and query in them shows as printed URLs do,
// whatever header or SDP line echoes it.
TEST(Util, MaskTextHidesUrlsAndQueries)
{
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nContent-Base: rtsp://h:554/cam?token=T0k3n/\r\n",
         "RTSP/1.0 200 OK\r\nContent-Base: rtsp://h:554/cam?token=***\r\n"},
        {"HTTP/1.1 302 Found\r\nLocation: http://u:Pw9@h/v.mjpg?pwd=P1;x\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: http://u:***@h/v.mjpg?pwd=***\r\n\r\n"},
        {"a=control:rtsp://h/cam?user=a&token=T0k3n/trackID=1\r\na=control:trackID=2?key=K9\r\n",
         "a=control:rtsp://h/cam?user=a&token=***\r\na=control:trackID=2?key=***\r\n"},
        {"RTP-Info: url=rtsp://h/cam?auth=A1;seq=1,url=rtsp://u:p2@h/t2;seq=5\r\n",
         "RTP-Info: url=rtsp://h/cam?auth=***:***@h/t2;seq=5\r\n"},
        {"GET /video.cgi?user=admin&pwd=Secret1 HTTP/1.1\r\n",
         "GET /video.cgi?user=admin&pwd=*** HTTP/1.1\r\n"},
        {"Server: \"cam?x\" <rtmp://a:b@c/d>", "Server: \"cam?x\" <rtmp://a:***@c/d>"},
        {"no secrets here, a=1?b=2", "no secrets here, a=1?b=2"},
    };
    for (const auto &c : cases) {
        char shown[512];
        EXPECT_STREQ(c.shown, url_mask_text(c.text, shown, sizeof(shown))) << c.text;
        for (size_t size = 1; size <= strlen(c.text) + 8; size++) {
            std::vector<char> out(size);
            url_mask_text(c.text, out.data(), size);
            std::string cut(out.data());
            EXPECT_LT(cut.size(), size);
            for (const char *secret : {"T0k", "Pw9", "P1", "K9", "A1", "p2", "Secret1", ":b@"}) {
                EXPECT_EQ(std::string::npos, cut.find(secret)) << c.text << " " << size;
            }
        }
    }
}

// A copy cut to its size loses what follows, never shows a secret.
TEST(Util, MaskCutNeverShowsASecret)
{
    const char *urls[] = {"rtsp://user:secret@host/path",
                          "srt://h:9000?streamid=cam&passphrase=0123456789abc&latency=20",
                          "http://cam/v?pwd=0123456789abc"};
    for (const char *url : urls) {
        for (size_t size = 1; size <= strlen(url) + 1; size++) {
            std::vector<char> out(size);
            url_mask_password(url, out.data(), size);
            std::string shown(out.data());
            EXPECT_LT(shown.size(), size) << url;
            EXPECT_EQ(std::string::npos, shown.find("sec")) << url << " " << size;
            EXPECT_EQ(std::string::npos, shown.find("0123")) << url << " " << size;
        }
    }
    char small[12];
    EXPECT_STREQ("rtsp://user", url_mask_password("rtsp://user:secret@host/path", small, 12));
}

// Options of a query, as the SRT source and the masking read them.
TEST(Util, QueryOptions)
{
    const char *q = "a=1&amp;b=2;c&&d=&%6Bey=v%26w;;"; // a ';' is part of a value
    const char *pos = q;
    URL_OPTION o;
    std::vector<std::string> seen;
    while (url_query_next(&pos, q + strlen(q), &o)) {
        char key[16];
        url_option_key(&o, key, sizeof(key));
        seen.push_back(std::string(key) + "|" +
                       (o.value_len < 0 ? "-" : std::string(o.value, (size_t)o.value_len)));
    }
    std::vector<std::string> want = {"a|1", "b|2;c", "d|", "key|v%26w;;"};
    EXPECT_EQ(want, seen);
}

TEST(Util, Base64)
{
    char out[64];
    EXPECT_EQ(4, base64_encode((const uint8_t *)"abc", 3, out, sizeof(out)));
    EXPECT_STREQ("YWJj", out);
    EXPECT_EQ(4, base64_encode((const uint8_t *)"a", 1, out, sizeof(out)));
    EXPECT_STREQ("YQ==", out);
    EXPECT_EQ(0, base64_encode((const uint8_t *)"abc", 3, out, 4)); // no room for NUL
    uint8_t bin[64];
    const char *text = "dXNlcjpw\r\nYXNz";
    int n = base64_decode(text, (int)strlen(text), bin, sizeof(bin));
    ASSERT_EQ(9, n);
    EXPECT_EQ("user:pass", std::string((char *)bin, 9));
    EXPECT_EQ(0, base64_decode("", 0, bin, sizeof(bin)));
    EXPECT_EQ(1, base64_decode("YQ==", 4, bin, sizeof(bin)));
    EXPECT_EQ(-1, base64_decode("YWJjZGVm", 8, bin, 2));
    // Round trip of every byte value.
    uint8_t all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (uint8_t)i;
    char enc[400];
    uint8_t dec[256];
    int e = base64_encode(all, 256, enc, sizeof(enc));
    ASSERT_GT(e, 0);
    ASSERT_EQ(256, base64_decode(enc, e, dec, sizeof(dec)));
    EXPECT_EQ(0, memcmp(all, dec, 256));
}

TEST(Util, HexCaseAndDecode)
{
    char out[16];
    const uint8_t d[] = {0x00, 0xAB, 0x7f};
    EXPECT_EQ(1, bin_to_hex_str(d, 3, out, 7));
    EXPECT_STREQ("00ab7f", out);
    EXPECT_EQ(0, bin_to_hex_str(d, 3, out, 6));
    char t[] = "MiXed";
    EXPECT_STREQ("mixed", to_lower_str(t));
    EXPECT_STREQ("MIXED", to_upper_str(t));
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"a%41b", "aAb"}, {"%4", "%4"},     {"%zz", "%zz"},
                 {"a+b", "a b"},   {"%4g", "\x04g"}, {"100%", "100%"}};
    for (const auto &c : cases) {
        char buf[32];
        int n = url_decode(buf, c.in, (int)strlen(c.in));
        EXPECT_STREQ(c.out, buf) << c.in;
        EXPECT_EQ((int)strlen(c.out), n);
    }
}

TEST(Util, ByteOrderAndAddresses)
{
    uint8_t b[8];
    EXPECT_EQ(4, wb32(b, 0x01020304));
    EXPECT_EQ(2, wb16(b + 4, 0x0506));
    EXPECT_EQ(1, wb8(b + 6, 7));
    b[7] = 8;
    EXPECT_EQ(0x01020304u, rb32(b));
    EXPECT_EQ(0x0506, rb16(b + 4));
    EXPECT_EQ(0x0102030405060708ull, rb64(b));
    EXPECT_TRUE(is_ipv4_text("127.0.0.1"));
    EXPECT_FALSE(is_ipv4_text("::1"));
    EXPECT_TRUE(is_ipv6_text("fe80::1"));
    EXPECT_TRUE(is_ip_text("::1"));
    EXPECT_FALSE(is_ip_text("host"));
    NET_ADDR a;
    ASSERT_TRUE(host_resolve("127.0.0.1", 0, &a));
    EXPECT_TRUE(a.has_ipv4);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), a.ipv4.sin_addr.s_addr);
    EXPECT_FALSE(host_resolve("127.0.0.1", 2, &a));
}

namespace {

// A listener with a backlog of 0 that never accepts: once its queue is
// full, further SYNs are dropped and connects hang until their time-out.
// Fills it and returns how long the first hanging connect took (ms).
uint32_t fill_silent_listener(int srv, struct sockaddr_in *sa, std::vector<int> *fds)
{
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa->sin_port = 0;
    if (bind(srv, (struct sockaddr *)sa, sizeof(*sa)) != 0 || listen(srv, 0) != 0)
        return 0;
    socklen_t len = sizeof(*sa);
    getsockname(srv, (struct sockaddr *)sa, &len);
    for (int n = 0; n < 8; n++) {
        uint32_t t0 = sys_os_get_ms();
        int fd = tcp_connect_timeout((struct sockaddr *)sa, 700);
        if (fd < 0)
            return sys_os_get_ms() - t0;
        fds->push_back(fd);
    }
    return 0; // the listener never filled up
}

} // namespace

TEST(Util, ConnectTimeoutAgainstSilentPeer)
{
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    std::vector<int> fds;
    uint32_t elapsed = fill_silent_listener(srv, &sa, &fds);
    ASSERT_LT(fds.size(), 8u) << "the listener never filled up";
    EXPECT_GE(elapsed, 600u);
    EXPECT_LT(elapsed, 2500u);
    // The sockets handed out are blocking, sends bounded by the time-out.
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(0, fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    struct timeval tv = {0, 0};
    socklen_t tl = sizeof(tv);
    getsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &tl);
    EXPECT_EQ(700, tv.tv_sec * 1000 + tv.tv_usec / 1000);
    for (int fd : fds)
        close(fd);
    close(srv);
    // A closed port fails at once; a non-IP address is refused.
    struct sockaddr_in closed = sa;
    EXPECT_EQ(-1, tcp_connect_timeout((struct sockaddr *)&closed, 700));
    struct sockaddr un;
    un.sa_family = AF_UNIX;
    EXPECT_EQ(-1, tcp_connect_timeout(&un, 100));
}

// The stop of castkeep ends a connect to a silent peer and any wait on a
// socket at once, however long their time-outs (run in a child process:
// the stop is for good).
TEST(Util, StopEndsNetworkWaits)
{
    auto child = [] {
        int srv = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        std::vector<int> fds;
        if (fill_silent_listener(srv, &sa, &fds) == 0)
            _exit(2);
        std::thread stopper([] {
            sys_os_sleep_ms(300);
            sys_os_stop_raise();
        });
        uint32_t t0 = sys_os_get_ms();
        int fd = tcp_connect_timeout((struct sockaddr *)&sa, 20000);
        uint32_t took = sys_os_get_ms() - t0;
        stopper.join();
        if (fd >= 0 && took < 250)
            _exit(6); // the listener let it through after all: no silent peer
        if (fd != -1 || took < 250 || took > 3000)
            _exit(3);
        // Raised, it ends every later wait before it begins.
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        t0 = sys_os_get_ms();
        if (sock_wait(pair[0], POLLIN, 20000) != SOCK_WAIT_STOP || sys_os_get_ms() - t0 > 1000)
            _exit(4);
        if (tcp_connect_timeout((struct sockaddr *)&sa, 20000) != -1)
            _exit(5);
        _exit(0);
    };
    // Whether a full listener drops a SYN is the kernel's choice; once, under
    // the sanitizers, it let one through. The case then runs again in a
    // new child.
    int status = -1;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || status == 6); attempt++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            child();
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    EXPECT_EQ(0, status);
}

// A wait on a socket: data, time-out, and a stop signal that is waiting
// for the main thread (blocked, not yet taken).
TEST(Util, SockWait)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    uint32_t t0 = sys_os_get_ms();
    EXPECT_EQ(0, sock_wait(pair[0], POLLIN, 300));
    EXPECT_GE(sys_os_get_ms() - t0, 280u);
    ASSERT_EQ(1, write(pair[1], "x", 1));
    EXPECT_EQ(1, sock_wait(pair[0], POLLIN, 300));
    auto child = [&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, NULL);
        std::thread([] {
            sys_os_sleep_ms(200);
            kill(getpid(), SIGTERM);
        }).detach();
        int fresh[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fresh);
        uint32_t t1 = sys_os_get_ms();
        int r = sock_wait(fresh[0], POLLIN, 20000);
        _exit(r == SOCK_WAIT_STOP && sys_os_get_ms() - t1 < 2000 ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    close(pair[0]);
    close(pair[1]);
}

// Tests of the HTTP message parser, the text readers, the hashes and the
// Digest computation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/sys_buf.h"
#include "base/sys_os.h"
#include "base/util.h"
#include "http/hash.h"
#include "http/http_cln.h"
#include "http/http_msg.h"
#include "tests/testkit.h"

// Exercises the HTTP code from raw text upwards: parsing of header blocks and bodies, token and
// parameter readers, hashes, Digest and Basic credentials, masking of secrets for printing, and
// reading from live sockets. The fixture creates small buffer pools before each of its tests and
// checks afterwards that the message pool is full again, so a test must free each message it
// parses, directly or through the request that holds it. The TLS test stands outside the fixture
// and runs its cases in child processes.
class HttpTest : public LoggedTest
{
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        sys_buf_init(8);
        http_msg_buf_init(4);
    }
    void TearDown() override
    {
        // Counted before the pools are torn down. Four is the number SetUp created, so one message
        // left unfreed by a test fails here. The pools then go in the reverse order of their
        // creation.
        EXPECT_EQ(4u, http_msg_idle_num()); // every message went back
        http_msg_buf_deinit();
        sys_buf_deinit();
        LoggedTest::TearDown();
    }
    // Parses a header block; the message is released by the caller.
    HTTPMSG *parse(const std::string &text, int *ret)
    {
        // The extra byte holds the terminator written below; the length given to the parser leaves
        // it out.
        HTTPMSG *m = http_get_msg_buf((int)text.size() + 1);
        memcpy(m->msg_buf, text.data(), text.size());
        m->msg_buf[text.size()] = '\0';
        *ret = http_msg_parse_part1(m->msg_buf, (int)text.size(), m);
        return m;
    }
};

TEST_F(HttpTest, ParsesResponsesAndRequests)
{
    // For a response, type is 1 and sub the status code; for a request, type is 0 and sub the
    // method, with 0 for an unknown word such as FOO. A refused message keeps type -1.
    struct {
        std::string text;
        bool ok;
        int type, sub;
        const char *first;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", true, 1, 200, "HTTP/1.1"},
        {"HTTP/1.0 401 Unauthorized\r\nA: b\r\n\r\n", true, 1, 401, "HTTP/1.0"},
        {"HTTP/1.1 abc\r\nA: b\r\n\r\n", false, -1, 0, ""},
        {"HTTP/1.0\r\nA: b\r\n\r\n", false, -1, 0, ""},
        {"FOO /x HTTP/1.1\r\nA: b\r\n\r\n", true, 0, 0, "FOO"},
        {"Post / HTTP/1.1\r\nA: b\r\n\r\n", true, 0, HTTP_MT_POST, "Post"},
        {"GET / HTTP/1.1\r\nA: b\r\n\r\n", true, 0, HTTP_MT_GET, "GET"},
        {std::string(31, 'X') + " / HTTP/1.1\r\nA: b\r\n\r\n", false, -1, 0, ""},
    };
    for (const auto &c : cases) {
        int ret = 0;
        HTTPMSG *m = parse(c.text, &ret);
        // Each text ends with its blank line, so success means the parser used exactly the whole
        // text. Any other return value counts as a refusal.
        EXPECT_EQ(c.ok, ret == (int)c.text.size()) << c.text;
        EXPECT_EQ(c.type, m->msg_type) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.sub, m->msg_sub_type) << c.text;
            EXPECT_STREQ(c.first, m->first_line);
        }
        http_free_msg(m);
    }
    EXPECT_TRUE(http_is_http_msg("POST / HTTP/1.1"));
    // This check is strict about case, while the parser above accepts "Post" as the POST method.
    EXPECT_FALSE(http_is_http_msg("post / HTTP/1.1"));
    // Bare line feeds also end a header: 15 characters of status line plus two line feeds give 17,
    // the offset of the body. The next check shows 0 for a header whose blank line has not come
    // yet.
    EXPECT_EQ(17, http_pkt_find_end("HTTP/1.0 200 OK\n\nabc"));
    EXPECT_EQ(0, http_pkt_find_end("HTTP/1.0 200 OK\r\n"));
}

TEST_F(HttpTest, HeadersContentTypesAndFolding)
{
    int ret = 0;
    // The second header goes on in a line that starts with a space, and the length header is in
    // lower case, so folding and case-blind names are both tested in one message.
    HTTPMSG *m = parse("HTTP/1.1 401 Unauthorized\r\n"
                       "WWW-Authenticate: Digest realm=\"r\",\r\n nonce=\"n\"\r\n"
                       "Content-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n"
                       "content-length: 12\r\n\r\n",
                       &ret);
    ASSERT_GT(ret, 0);
    // Looked up in lower case although the message spells it WWW-Authenticate.
    const char *auth = http_get_headline(m, "www-authenticate");
    ASSERT_NE(nullptr, auth);
    EXPECT_EQ(std::string::npos, std::string(auth).find('\n')); // folded into one value
    EXPECT_NE(std::string::npos, std::string(auth).find("nonce=\"n\""));
    EXPECT_EQ(CTT_MULTIPART, m->ctt_type);
    // The two leading dashes of the header's value are dropped from the stored boundary.
    EXPECT_STREQ("myboundary", m->boundary);
    EXPECT_EQ(12, m->ctt_len);
    http_free_msg(m);

    // The type must be recognised with a parameter after it and in capitals; one that is not
    // known, such as video/mp4, gives CTT_NULL.
    struct {
        const char *type;
        int code;
    } types[] = {{"text/xml; charset=utf-8", CTT_XML},
                 {"image/jpeg", CTT_JPG},
                 {"APPLICATION/X-RTSP-TUNNELLED", CTT_RTSP_TUNNELLED},
                 {"video/mp4", CTT_NULL},
                 {"application/sdp", CTT_SDP},
                 {"application/json", CTT_JSON}};
    for (const auto &t : types) {
        m = parse(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + t.type + "\r\n\r\n", &ret);
        EXPECT_EQ(t.code, m->ctt_type) << t.type;
        http_free_msg(m);
    }
}

TEST_F(HttpTest, MalformedMessagesAreRefused)
{
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: novalue\r\n\r\n",
        std::string("HTTP/1.1 200 OK\r\nA: \x01\x02\xff", 22),
        "\r\n\r\n",
        "",
    };
    for (const auto &c : cases) {
        int ret = 0;
        HTTPMSG *m = parse(c, &ret);
        // For the empty text the size is 0, so the parser must return something other than 0 there
        // as well.
        EXPECT_NE((int)c.size(), ret) << c;
        http_free_msg(m);
    }
    EXPECT_NE(std::string::npos, log_text().find("http_line_parse_ex, a line without a name and ':': message refused"));
}

TEST_F(HttpTest, PoolBuffers)
{
    HTTPMSG *small = http_get_msg_buf(100);
    HTTPMSG *big = http_get_msg_buf(5000);
    ASSERT_NE(nullptr, small);
    ASSERT_NE(nullptr, big);
    // SetUp made eight network buffers. The 100-byte request takes one and leaves seven; the
    // 5000-byte one gets its memory elsewhere and must not change the count.
    EXPECT_EQ(7u, net_buf_idle_num()); // only the small one took a network buffer
    EXPECT_EQ(5000, big->buf_size);
    http_free_msg(big);
    http_free_msg(small);
    EXPECT_EQ(8u, net_buf_idle_num());
    // A body with a zero byte inside is shorter than its Content-Length.
    int ret = 0;
    HTTPMSG *m =
        parse("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", &ret);
    char body[] = {'a', 'b', '\0', 'd', 'e', '\0'};
    // The text body is measured up to its zero byte: of the five bytes announced, "ab" counts,
    // hence 2.
    EXPECT_EQ(2, http_msg_parse_part2(body, 5, m));
    http_free_msg(m);
}

TEST_F(HttpTest, TokenAndParameterReaders)
{
    char tok[16];
    int next = 0;
    const char *t = "  [fe80::1]:554 rest";
    EXPECT_TRUE(http_get_token(t, 0, (int)strlen(t), tok, sizeof(tok), &next, HTTP_TOKEN_PLAIN));
    EXPECT_STREQ("fe80::1", tok);
    // Leading blanks are skipped and the brackets of the IPv6 address removed. The position handed
    // back is 11, just behind the closing bracket, so a caller can go on with the port.
    EXPECT_EQ(':', t[next]);
    EXPECT_TRUE(http_get_token("=x", 0, 2, tok, sizeof(tok), &next, HTTP_TOKEN_PLAIN));
    // An equals sign is a token of its own and does not run on into the x.
    EXPECT_STREQ("=", tok);
    // In digits mode a token with a letter in it gives an empty string, not the leading "12".
    http_get_token("12a", 0, 3, tok, sizeof(tok), &next, HTTP_TOKEN_DIGITS);
    EXPECT_STREQ("", tok);
    http_get_token("abcdefghijklmnopqrstuvwxyz", 0, 26, tok, sizeof(tok), &next, HTTP_TOKEN_PLAIN);
    EXPECT_STREQ("", tok); // too long for the destination: not copied

    // Covers a quoted value with a blank inside, a bare value ended by a blank, a name without a
    // value, and blanks around the equals sign with a comma inside the quotes.
    const char *p = "realm=\"a b\", nonce=abc ;stale & qop = \"auth,auth-int\"";
    char v[32];
    EXPECT_TRUE(http_get_param(p, (int)strlen(p), "realm", v, sizeof(v)));
    EXPECT_STREQ("a b", v);
    EXPECT_TRUE(http_get_param(p, (int)strlen(p), "nonce", v, sizeof(v)));
    EXPECT_STREQ("abc", v);
    EXPECT_TRUE(http_get_param(p, (int)strlen(p), "stale", v, sizeof(v)));
    // A name without a value is found, and its value is the empty string.
    EXPECT_STREQ("", v);
    EXPECT_TRUE(http_get_param(p, (int)strlen(p), "qop", v, sizeof(v)));
    EXPECT_STREQ("auth,auth-int", v);
    EXPECT_FALSE(http_get_param(p, (int)strlen(p), "Realm", v, sizeof(v))); // case matters
    // A quote that is never closed makes the parameter unreadable, even though its name is there.
    EXPECT_FALSE(http_get_param("a=\"open", 7, "a", v, sizeof(v)));
    // Unlike the token reader, this one cuts a long value to fit: five bytes hold "1234" and the
    // terminator, and the call still succeeds.
    EXPECT_TRUE(http_get_param("x=1234567890", 12, "x", v, 5));
    EXPECT_STREQ("1234", v);
}

TEST_F(HttpTest, Hashes)
{
    uint8_t d[32];
    // Room for the 64 hex digits of a SHA-256 value and the terminator; the 32 digits of an MD5
    // value fit too.
    char hex[65];
    MD5_CTX_T m;
    md5_init(&m);
    // Finished without any update, so this is the MD5 of the empty message.
    md5_final(&m, d);
    bin_to_hex_str(d, 16, hex, sizeof(hex));
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", hex);
    SHA256_CTX_T s;
    sha256_init(&s);
    sha256_update(&s, "abc", 3);
    sha256_final(&s, d);
    bin_to_hex_str(d, 32, hex, sizeof(hex));
    EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex);
}

TEST_F(HttpTest, DigestChallengesAndResponses)
{
    // The RFC 2069 example (no qop): a published response.
    HTTP_AUTH_INFO info = {};
    strcpy(info.auth_name, "Mufasa");
    strcpy(info.auth_pwd, "CircleOfLife");
    strcpy(info.auth_realm, "testrealm@host.com");
    strcpy(info.auth_nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    strcpy(info.auth_uri, "/dir/index.html");
    ASSERT_TRUE(http_calc_auth_digest(&info, "GET"));
    EXPECT_STREQ("1949323746fe6a43ef61f9606e7febea", info.auth_response);
    // The nonce count moves on even when no qop is used, which is why the next call on the same
    // info gives 2.
    EXPECT_STREQ("00000001", info.auth_ncstr);
    // With qop the client nonce is drawn: recompute the response from it.
    strcpy(info.auth_qop, "auth");
    ASSERT_TRUE(http_calc_auth_digest(&info, "GET"));
    EXPECT_STREQ("00000002", info.auth_ncstr);
    // Builds the expected values from the plain hash functions, so the check does not lean on the
    // Digest code under test.
    auto md5hex = [](const std::string &t) {
        MD5_CTX_T c;
        uint8_t d[16];
        char h[33];
        md5_init(&c);
        md5_update(&c, t.data(), t.size());
        md5_final(&c, d);
        bin_to_hex_str(d, 16, h, sizeof(h));
        return std::string(h);
    };
    std::string ha1 = md5hex("Mufasa:testrealm@host.com:CircleOfLife");
    std::string ha2 = md5hex("GET:/dir/index.html");
    // With qop the response is the hash of HA1, nonce, nonce count, client nonce, qop and HA2,
    // joined by colons. The count and client nonce must be the ones left in info, as they go out
    // with the response.
    EXPECT_EQ(md5hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000002:" + info.auth_cnonce +
                     ":auth:" + ha2),
              info.auth_response);
    strcpy(info.auth_algorithm, "SHA-512");
    // An algorithm that is not supported must make the call fail, not fall back to MD5.
    EXPECT_FALSE(http_calc_auth_digest(&info, "GET"));

    // Of "auth,auth-int" auth is picked; auth-int alone leaves qop empty but the challenge is
    // still accepted. A Digest challenge is found behind a Basic one, and one without a nonce is
    // refused.
    struct {
        std::string challenges;
        bool digest;
        const char *qop, *alg;
    } cases[] = {
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"\r\n", true,
         "auth", ""},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n", true, "", ""},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess\r\n", true, "",
         "SHA-256-sess"},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512\r\n", false, "", ""},
        {"WWW-Authenticate: Basic realm=\"r\"\r\nWWW-Authenticate: Digest realm=\"r\", "
         "nonce=\"n\"\r\n",
         true, "", ""},
        {"WWW-Authenticate: Digest realm=\"r\"\r\n", false, "", ""},
    };
    for (const auto &c : cases) {
        int ret = 0;
        // Each challenge brings its own line end, so the last pair added here is the blank line
        // that closes the header.
        HTTPMSG *m = parse("HTTP/1.1 401 Unauthorized\r\n" + c.challenges + "\r\n", &ret);
        HTTP_AUTH_INFO i2 = {};
        EXPECT_EQ(c.digest, http_get_digest_info(m, &i2)) << c.challenges;
        if (c.digest) {
            EXPECT_STREQ(c.qop, i2.auth_qop);
            EXPECT_STREQ(c.alg, i2.auth_algorithm);
            EXPECT_STREQ("n", i2.auth_nonce);
        }
        http_free_msg(m);
    }
}

TEST_F(HttpTest, CredentialsAreSentOnlyWhereOffered)
{
    // An answer without any challenge falls back to Basic. A Digest challenge with an unsupported
    // algorithm gives no credentials at all.
    struct {
        std::string challenges;
        int mode;
        const char *line_start;
    } cases[] = {
        {"WWW-Authenticate: Basic realm=\"r\"\r\n", HTTP_AUTH_BASIC,
         "Authorization: Basic YWRtaW46c2VjcmV0\r\n"},
        {"", HTTP_AUTH_BASIC, "Authorization: Basic "},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", opaque=\"o\", qop=\"auth\", "
         "algorithm=MD5\r\n",
         HTTP_AUTH_DIGEST,
         "Authorization: Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"/cam\""},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512\r\n", HTTP_AUTH_NONE,
         ""},
    };
    for (const auto &c : cases) {
        HTTPREQ req = {};
        strcpy(req.url, "/cam");
        strcpy(req.host, "cam");
        int ret = 0;
        // The request takes over the message: freeing the request below also returns it to the
        // pool, which TearDown counts.
        req.rx_msg = parse("HTTP/1.1 401 Unauthorized\r\n" + c.challenges + "\r\n", &ret);
        EXPECT_EQ(c.mode, http_cln_auth_set(&req, "admin", "secret")) << c.challenges;
        // The flag is set in each case, even where no scheme could be chosen, so it does not tell
        // whether a line will be sent.
        EXPECT_TRUE(req.flags & HTTP_REQ_AUTH);
        char line[512];
        int n = http_cln_auth_line(&req, "GET", line, sizeof(line));
        std::string got(line, n > 0 ? n : 0);
        // Position 0 means the line begins with the expected text. An empty expected text matches
        // anything, so the unsupported case relies on the length check below.
        EXPECT_EQ(0u, got.find(c.line_start)) << got;
        if (c.mode == HTTP_AUTH_DIGEST) {
            EXPECT_NE(std::string::npos, got.find(", opaque=\"o\", qop=\"auth\", cnonce=\""));
            // The count is 1 because the request is new, and it is written without quotes, as is
            // the algorithm.
            EXPECT_NE(std::string::npos, got.find(", nc=00000001, algorithm=MD5\r\n"));
        }
        if (c.mode == HTTP_AUTH_NONE) {
            EXPECT_EQ(0, n); // the password never leaves
        }
        http_cln_free_req(&req);
    }
    char masked[256];
    http_mask_auth("GET / HTTP/1.1\r\nAuthorization: Basic abc\r\nHost: x\r\n", masked,
                   sizeof(masked));
    // The scheme word is hidden together with the credentials, while the lines around it stay
    // readable.
    EXPECT_STREQ("GET / HTTP/1.1\r\nAuthorization: ***\r\nHost: x\r\n", masked);
    // Query secrets of the request line are masked as in printed URLs.
    http_mask_auth("GET /video.cgi?user=admin&pwd=Secret1 HTTP/1.1\r\nHost: x\r\n", masked,
                   sizeof(masked));
    // The user name stays; the masked value ends at the blank before the protocol version.
    EXPECT_STREQ("GET /video.cgi?user=admin&pwd=*** HTTP/1.1\r\nHost: x\r\n", masked);
    http_mask_auth("DESCRIBE rtsp://h:554/live?token=T0k3n RTSP/1.0\r\nCSeq: 2\r\n", masked,
                   sizeof(masked));
    EXPECT_STREQ("DESCRIBE rtsp://h:554/live?token=*** RTSP/1.0\r\nCSeq: 2\r\n", masked);
    // So are those a camera echoes in its answers (the RX << lines).
    http_mask_auth("RTSP/1.0 200 OK\r\nContent-Base: rtsp://h:554/live?token=T0k3n/\r\n\r\n"
                   "a=control:rtsp://h:554/live?token=T0k3n/trackID=1\r\n",
                   masked, sizeof(masked));
    // A secret in a URL's query runs to the end of the line here, so the slash and "trackID=1"
    // behind it vanish too.
    EXPECT_STREQ("RTSP/1.0 200 OK\r\nContent-Base: rtsp://h:554/live?token=***\r\n\r\n"
                 "a=control:rtsp://h:554/live?token=***\r\n",
                 masked);
    http_mask_auth("HTTP/1.1 302 Found\r\nLocation: http://u:Pw1@h/v?pwd=P2\r\n", masked,
                   sizeof(masked));
    // One URL can hold two secrets: the password before the host and the one in the query.
    EXPECT_STREQ("HTTP/1.1 302 Found\r\nLocation: http://u:***@h/v?pwd=***\r\n", masked);
}

// A 401 to credentials just sent refuses them unless its challenge is new:
// a stale nonce renewed, or another scheme. A challenge whose values do
// not fit is not answered, and says why.
TEST_F(HttpTest, RefusedCredentialsToldFromRenewedChallenges)
{
    // Stands for the challenge already answered. Its algorithm is left empty, so a challenge
    // naming SHA-256 counts as a new one.
    HTTP_AUTH_INFO sent = {};
    strcpy(sent.auth_realm, "cam");
    strcpy(sent.auth_nonce, "n1");
    struct {
        std::string challenge;
        int mode;
        bool refused;
    } cases[] = {
        {"Digest realm=\"cam\", nonce=\"n2\"", HTTP_AUTH_DIGEST, true}, // a fresh nonce alone
        {"Digest realm=\"cam\", nonce=\"n2\", stale=true", HTTP_AUTH_DIGEST, false},
        {"Digest realm=\"cam\", nonce=\"n1\", stale=TRUE", HTTP_AUTH_DIGEST, true}, // same nonce
        {"Digest realm=\"cam\", nonce=\"n2\", stale=false", HTTP_AUTH_DIGEST, true},
        {"Digest realm=\"other\", nonce=\"n2\"", HTTP_AUTH_DIGEST, false},
        {"Digest realm=\"cam\", nonce=\"n2\", algorithm=SHA-256", HTTP_AUTH_DIGEST, false},
        {"Basic realm=\"cam\"", HTTP_AUTH_BASIC, false},
        {"Digest realm=\"cam\", nonce=\"" + std::string(300, 'x') + "\"", HTTP_AUTH_NONE, false},
    };
    for (const auto &c : cases) {
        int ret = 0;
        HTTPMSG *m = parse(
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + c.challenge + "\r\n\r\n", &ret);
        // Each case starts from a fresh copy of the old values, so one challenge cannot affect the
        // next.
        HTTP_AUTH_INFO next = sent;
        EXPECT_EQ(c.mode, http_auth_choose(m, &next, "test", "cam")) << c.challenge;
        if (c.mode != HTTP_AUTH_NONE) {
            // Compares what was sent with what was just chosen. The same realm with nonce n2 is a
            // refusal, but adding stale=true makes it a renewal; stale with the old nonce n1 is
            // still a refusal.
            EXPECT_EQ(c.refused, http_auth_refused(HTTP_AUTH_DIGEST, &sent, c.mode, &next))
                << c.challenge;
        }
        http_free_msg(m);
    }
    EXPECT_NE(std::string::npos,
              log_text().find("test, cam: Digest challenge's nonce of 300 characters over the "
                              "limit of 127: the password is not sent"));
}

// An answer must come whole within its time: a header that never ends is
// refused when the buffer is full, one that comes a byte at a time is
// given up at its time, both with a line that says so.
TEST_F(HttpTest, AnswersComeWholeInTime)
{
    for (bool slow : {false, true}) {
        // sv[0] is the client's end and sv[1] plays the camera.
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        HTTPREQ req = {};
        req.cfd = sv[0];
        strcpy(req.host, "cam");
        ASSERT_EQ(4, http_cln_tx(&req, "GET\n", 4));
        // Set after the send, so the 400 ms run from a request already sent. At 40 ms a byte only
        // about ten bytes can arrive by then.
        req.due = sys_os_get_ms() + 400; // the answer's time, shortened
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        std::thread server([&] {
            if (slow) {
                for (char ch : answer) { // 1.6 s for the whole answer
                    if (write(sv[1], &ch, 1) != 1)
                        break;
                    tk_sleep_ms(40);
                }
            } else {
                // Sixty filler lines exceed the 2048 bytes a header may take, and no blank line
                // follows them.
                std::string endless = "HTTP/1.1 200 OK\r\n";
                for (int i = 0; i < 60; i++)
                    endless += "X-Filler-" + std::to_string(i) + ": yyyyyyyyyyyyyyyyyyyyyyyyy\r\n";
                EXPECT_EQ((ssize_t)endless.size(), write(sv[1], endless.data(), endless.size()));
            }
        });
        // The 5000 ms passed here is much longer than the time left in due, so the slow case has
        // to end by due.
        EXPECT_FALSE(http_cln_rx_timeout(&req, 5000)) << slow;
        // The thread uses sv[1] and the answer text by reference, so it must end before either
        // goes away.
        server.join();
        EXPECT_NE(std::string::npos,
                  log_text().find(slow ? "http_cln_late, cam: no whole answer within 10 s"
                                       : "http_cln_rx, cam sent a header block not ended within "
                                         "2048 bytes: answer refused"))
            << log_text();
        http_cln_free_req(&req); // closes sv[0]
        close(sv[1]);
    }
}

// A message may take at most HTTP_MAX_LINES line records of the pool all
// parsers share: one with more is refused, so that messages of the most
// lines allowed still parse beside it, and every record comes back.
TEST_F(HttpTest, MessagesTakeABoundedShareOfLineRecords)
{
    // Taken before any parsing and compared at the end, when the refused message has been freed as
    // well.
    uint32_t idle = hdrv_buf_idle_num();
    auto head = [](int lines) {
        std::string t = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < lines; i++)
            t += "X-Line-" + std::to_string(i) + ": v\r\n";
        return t + "\r\n";
    };
    int ret = 0;
    // Kept unfreed while the two full messages are parsed, so whatever records it still holds are
    // missing from the pool at that time.
    HTTPMSG *hostile = parse(head(5000), &ret);
    EXPECT_LT(ret, 0);
    EXPECT_NE(std::string::npos, log_text().find("more than 128 lines: message refused"));
    HTTPMSG *full[2];
    for (auto &m : full) {
        m = parse(head(HTTP_MAX_LINES), &ret);
        EXPECT_GT(ret, 0);
        // Numbering starts at 0, so this is the last of the 128 lines allowed: it must be stored,
        // not merely counted.
        EXPECT_STREQ("v", http_get_headline(m, "X-Line-127"));
    }
    for (HTTPMSG *m : {hostile, full[0], full[1]})
        http_free_msg(m);
    EXPECT_EQ(idle, hdrv_buf_idle_num());
}

// A server that takes the connection and never answers the TLS hello: the
// handshake gives up at its time-out, and at once when castkeep stops,
// however long its time-out (each case in a child: a stop is for good).
TEST(HttpTls, HandshakeWithSilentServerEndsAtTimeOutOrStop)
{
    // The first case must end near its own 700 ms. The second has 20 s, so ending within 2.5 s
    // shows that the stop ended it.
    struct Case {
        int timeout_ms;
        int stop_after_ms; // -1: no stop
        uint32_t min_ms, max_ms;
    } cases[] = {{700, -1, 600, 2500}, {20000, 300, 250, 2500}};
    for (const Case &k : cases) {
        // The exit code tells the steps apart: 2 for no silent socket, 3 for no connection, 1 for
        // a handshake that succeeded or ended outside its time range, 0 for the expected end.
        auto child = [&k] {
            int port = 0;
            if (tk_silent_socket(SOCK_STREAM, &port) < 0)
                _exit(2);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons((uint16_t)port);
            HTTPREQ req;
            memset(&req, 0, sizeof(req));
            req.cfd = tcp_connect_timeout((struct sockaddr *)&sa, 1000);
            if (req.cfd < 0)
                _exit(3);
            strcpy(req.host, "127.0.0.1");
            // Detached because the child leaves through _exit and never joins it. It sleeps first,
            // so that the stop comes while the handshake is waiting.
            if (k.stop_after_ms >= 0)
                std::thread([&k] {
                    sys_os_sleep_ms((uint32_t)k.stop_after_ms);
                    sys_os_stop_raise();
                }).detach();
            // The clock starts after the thread does, so the stop may come slightly less than 300
            // ms later; the lower bound of 250 allows for that.
            uint32_t t0 = sys_os_get_ms();
            bool ok = http_cln_ssl_conn(&req, k.timeout_ms);
            // Unsigned subtraction gives the right span even if the millisecond counter wraps in
            // between.
            uint32_t took = sys_os_get_ms() - t0;
            _exit(!ok && took >= k.min_ms && took <= k.max_ms ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "")
            << "time-out " << k.timeout_ms << " ms, stop after " << k.stop_after_ms << " ms";
    }
}

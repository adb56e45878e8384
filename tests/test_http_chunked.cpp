// Tests of the chunked transfer decoder: sizes with extensions, bodies
// split across reads, bad sizes, chunks over the limit, trailers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_chunked.h"
#include "tests/testkit.h"

class HttpChunked : public LoggedTest
{
};

namespace {

int lines_with(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

struct Decoded {
    std::string body;       // the chunks' data, in order
    std::string left;       // bytes held that the decoder did not take
    HTTP_CHUNK_STATE state; // where it stopped
    bool ended;             // http_chunked_ended at the end
};

// Feeds the pieces as reads arrive: what the decoder does not take yet
// stays held and is handed again with the next piece.
Decoded decode(const std::vector<std::string> &pieces, int64_t max_chunk)
{
    HTTP_CHUNKED d;
    http_chunked_init(&d, max_chunk, "cam");
    Decoded out;
    std::string held;
    for (const std::string &p : pieces) {
        held += p;
        size_t pos = 0;
        while (pos < held.size()) {
            const uint8_t *data = nullptr;
            int n = 0;
            int used = http_chunked_step(&d, (const uint8_t *)held.data() + pos,
                                         (int)(held.size() - pos), &data, &n);
            if (used <= 0) {
                break;
            }
            out.body.append((const char *)data, (size_t)n);
            pos += (size_t)used;
        }
        held.erase(0, pos);
    }
    out.left = held;
    out.state = d.state;
    out.ended = http_chunked_ended(&d);
    return out;
}

// The text cut into pieces of `every` bytes (0: whole).
std::vector<std::string> cut(const std::string &text, size_t every)
{
    if (every == 0) {
        return {text};
    }
    std::vector<std::string> v;
    for (size_t i = 0; i < text.size(); i += every) {
        v.push_back(text.substr(i, every));
    }
    return v;
}

} // namespace

TEST_F(HttpChunked, DecodesBodiesHoweverTheyAreRead)
{
    const struct {
        const char *name;
        std::string wire;
        std::string body, left;
        HTTP_CHUNK_STATE state;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", "", HTTP_CHUNK_DONE},
        {"hex sizes in both cases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
         "0123456789abcdefghijk", "", HTTP_CHUNK_DONE},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", "", HTTP_CHUNK_DONE},
        {"extensions", "5;name=value\r\nhello\r\n3 ; q=\"a;b\"\r\nabc\r\n0;last\r\n\r\n",
         "helloabc", "", HTTP_CHUNK_DONE},
        {"blanks around the size", " 2\t\r\nhi\r\n0 \r\n\r\n", "hi", "", HTTP_CHUNK_DONE},
        {"bare line feeds", "5\nhello\n0\n\n", "hello", "", HTTP_CHUNK_DONE},
        {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", "", HTTP_CHUNK_DONE},
        {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "abc", "",
         HTTP_CHUNK_DONE},
        {"trailer not yet ended", "3\r\nabc\r\n0\r\nX-Sum: 1\r\n", "abc", "",
         HTTP_CHUNK_TRAILER},
        {"bytes after the body are not taken", "2\r\nok\r\n0\r\n\r\nHTTP/1.1", "ok", "HTTP/1.1",
         HTTP_CHUNK_DONE},
        {"a chunk not yet whole", "a\r\n01234", "01234", "", HTTP_CHUNK_DATA},
        {"a size line not yet whole", "2\r\nok\r\n1f;ext", "ok", "1f;ext", HTTP_CHUNK_SIZE},
        {"the largest chunk", "3e8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n",
         std::string(1000, 'x'), "", HTTP_CHUNK_DONE},
    };
    for (const auto &c : cases) {
        // Whole, byte by byte, and in pieces of 2, 3 and 7 bytes.
        for (size_t every : {0, 1, 2, 3, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(every));
            Decoded d = decode(cut(c.wire, every), 1000);
            EXPECT_EQ(c.body, d.body);
            EXPECT_EQ(c.left, d.left);
            EXPECT_EQ(c.state, d.state) << http_chunk_state_name(d.state);
            EXPECT_EQ(c.state == HTTP_CHUNK_DONE || c.state == HTTP_CHUNK_TRAILER, d.ended);
        }
    }
    EXPECT_EQ(std::string::npos, log_text().find("[ERROR]")) << log_text();
}

TEST_F(HttpChunked, BrokenCodingIsRefusedOnceWithItsCause)
{
    const struct {
        const char *name;
        std::string wire;
        std::string body; // taken before the fault
        const char *line; // the ERROR line's text after the tag
    } cases[] = {
        {"no hex digit", "zz\r\n", "", "cam: a chunk size line without a hexadecimal size (in the "
                                       "size line): chunked body refused"},
        {"empty size line", "2\r\nok\r\n\r\n", "ok", "without a hexadecimal size"},
        {"a sign", "-5\r\nhello\r\n", "", "without a hexadecimal size"},
        {"a 0x prefix", "0x5\r\nhello\r\n", "", "without a hexadecimal size"},
        {"a word after the size", "5 five\r\nhello\r\n", "", "without a hexadecimal size"},
        {"one byte over the limit", "3e9\r\n", "", "a chunk over the 1000 bytes accepted"},
        {"a size past 64 bits", "FFFFFFFFFFFFFFFFFFFFFFFF\r\n", "",
         "a chunk over the 1000 bytes accepted"},
        {"a size line without its end", "5;" + std::string(70, 'e'), "",
         "a chunk size line without its end"},
        {"data not followed by CRLF", "5\r\nhelloX\r\n", "hello",
         "chunk data not followed by CRLF (in the end of chunk data)"},
    };
    for (const auto &c : cases) {
        for (size_t every : {0, 1, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(every));
            std::string before = log_text();
            Decoded d = decode(cut(c.wire, every), 1000);
            EXPECT_EQ(HTTP_CHUNK_BROKEN, d.state) << http_chunk_state_name(d.state);
            EXPECT_FALSE(d.ended);
            EXPECT_EQ(c.body, d.body);
            std::string added = log_text().substr(before.size());
            EXPECT_NE(std::string::npos, added.find(c.line)) << added;
            // One line, and it names the decoder's function.
            EXPECT_EQ(1, lines_with(added, "[ERROR]")) << added;
            EXPECT_NE(std::string::npos, added.find("http_chunked_broken, cam: ")) << added;
        }
    }
}

// A size line may sit in the buffer unended up to HTTP_CHUNK_LINE_MAX
// bytes, waiting for the rest of it.
TEST_F(HttpChunked, SizeLinesWaitUpToTheirLimit)
{
    std::string line = "5;" + std::string(HTTP_CHUNK_LINE_MAX - 2, 'e');
    Decoded waiting = decode({line}, 1000);
    EXPECT_EQ(HTTP_CHUNK_SIZE, waiting.state);
    EXPECT_EQ(line, waiting.left);
    Decoded whole = decode({line, "\r\nhello\r\n0\r\n\r\n"}, 1000);
    EXPECT_EQ(HTTP_CHUNK_DONE, whole.state);
    EXPECT_EQ("hello", whole.body);
    EXPECT_EQ(HTTP_CHUNK_BROKEN, decode({line + "e"}, 1000).state);
}

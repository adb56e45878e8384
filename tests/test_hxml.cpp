// Tests of the XML tokenizer and node tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hxml.h"
#include "base/log.h"
#include "tests/testkit.h"

// Parses a copy of text; the buffer must outlive the tree.
struct Doc {
    explicit Doc(const std::string &text) : buf(text.begin(), text.end())
    {
        buf.push_back('\0');
        root = xxx_hxml_parse(buf.data(), (int)text.size());
    }
    ~Doc()
    {
        xml_node_del(root);
    }
    std::vector<char> buf;
    XMLN *root;
};

TEST(Xml, BuildsTree)
{
    Doc d("<?xml version=\"1.0\"?>\n<a>\n <b>1</b>\n <c x=\"2\"/>\n <!-- note -->\n</a>\n");
    ASSERT_NE(nullptr, d.root);
    EXPECT_STREQ("a", d.root->name);
    XMLN *b = xml_node_get(d.root, "B");
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("1", b->data);
    EXPECT_EQ(1, b->data_len);
    XMLN *c = xml_node_get(d.root, "c");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(d.root->l_child, c);
    ASSERT_NE(nullptr, c->f_attrib);
    EXPECT_STREQ("x", c->f_attrib->name);
    EXPECT_STREQ("2", c->f_attrib->data);
    EXPECT_EQ(c->f_attrib, c->l_attrib);
    EXPECT_EQ(nullptr, xml_node_get(d.root, "d"));
}

TEST(Xml, TextDetails)
{
    Doc d("<r><t>  padded  </t><u><![CDATA[a>b]]></u><v k=bare w = \"q\" /></R>");
    ASSERT_NE(nullptr, d.root); // end tag case differs: accepted
    XMLN *t = xml_node_get(d.root, "t");
    EXPECT_STREQ("padded  ", t->data); // leading blanks skipped, trailing kept
    EXPECT_STREQ("a>b", xml_node_get(d.root, "u")->data);
    XMLN *v = xml_node_get(d.root, "v");
    ASSERT_NE(nullptr, v->f_attrib);
    EXPECT_STREQ("bare", v->f_attrib->data);
    EXPECT_STREQ("w", v->f_attrib->next->name);
    EXPECT_STREQ("q", v->f_attrib->next->data);
}

TEST(Xml, KeepsFirst99Attributes)
{
    std::string text = "<e";
    for (int i = 0; i < 150; i++) {
        text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    text += "/>";
    Doc d(text);
    ASSERT_NE(nullptr, d.root);
    int n = 0;
    for (XMLN *a = d.root->f_attrib; a != nullptr; a = a->next) {
        EXPECT_EQ(std::to_string(n), a->data);
        n++;
    }
    EXPECT_EQ(99, n);
}

TEST(Xml, EmptyDocumentsGiveNothing)
{
    for (const char *text : {"<?xml version=\"1.0\"?>", "  \r\n\t ", ""}) {
        Doc d(text);
        EXPECT_EQ(nullptr, d.root) << text;
    }
}

static std::string nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; i++)
        s += "<n>";
    for (int i = 0; i < depth; i++)
        s += "</n>";
    return s;
}

TEST(Xml, MalformedDocumentsFailCleanly)
{
    std::string dir = tk_tempdir();
    log_set_level(LOG_TRACE);
    ASSERT_EQ(0, log_init((dir + "/x.log").c_str()));
    std::string binary;
    for (int i = 0; i < 512; i++)
        binary += (char)((i * 73 + 11) & 0xFF);
    struct {
        std::string text;
        const char *why;
    } cases[] = {
        {"<a><b>1</c></a>", "mismatched end tag"},
        {"<a>text<b/></a>", "text followed by a child"},
        {"<a><![CDATA[x<y]]></a>", "CDATA holding '<'"},
        {nested(1024), "more than 1023 open elements"},
        {"<a><b>", "unterminated"},
        {"<a x=\"1", "unterminated attribute"},
        {"<a>text", "unterminated text"},
        {"<?xml version", "unterminated declaration"},
        {"<!-- open", "unterminated comment"},
        {"hello", "no element"},
        {"<a></", "cut end tag"},
        {"<", "lone '<'"},
        {"< >", "no name"},
        {binary, "binary"},
        {"<a><b/>", "root left open"},
        {"<a =\"1\"/>", "attribute without name"},
    };
    for (const auto &c : cases) {
        Doc d(c.text);
        EXPECT_EQ(nullptr, d.root) << c.why;
    }
    std::string log = tk_read(dir + "/x-1.log");
    EXPECT_NE(std::string::npos,
              log.find("hxml_parse_element_end, cur name[c] != stack name[b]!!!"));
    EXPECT_NE(std::string::npos, log.find("xxx_hxml_parse, err[-1]"));
    log_close();
    tk_rmtree(dir);
    Doc ok(nested(1023));
    EXPECT_NE(nullptr, ok.root);
}

// Entities and character references, as the XML text writes them.
TEST(Xml, DecodesEntitiesAndCharacterReferences)
{
    struct {
        const char *written, *read;
    } cases[] = {
        {"a&amp;b", "a&b"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;amp;", "&amp;"},             // decoded once only
        {"&#65;&#x42;&#x6a;&#0067;", "ABjC"}, // decimal, hex, leading zeros
        {"&#233;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, // UTF-8
        {"&#9;&#10;&#13;", "\t\n\r"},
        // A '&' that starts none of them stays as written.
        {"a&b", "a&b"},
        {"&", "&"},
        {"x&amp", "x&amp"},
        {"&AMP;&Lt;&nbsp;", "&AMP;&Lt;&nbsp;"},
        {"&#;&#x;&#X41;&#x4G;&#12a;", "&#;&#x;&#X41;&#x4G;&#12a;"},
        // References to no character: nothing cuts a value or hides in it.
        {"pa&#0;ss", "pa&#0;ss"},
        {"&#x0;&#1;&#x1F;&#xD800;&#xDFFF;&#xFFFE;&#xFFFF;", "&#x0;&#1;&#x1F;&#xD800;&#xDFFF;&#xFFFE;&#xFFFF;"},
        {"&#x110000;&#1114112;", "&#x110000;&#1114112;"},
        {"&#99999999999999999999999;&#xFFFFFFFF00000041;", "&#99999999999999999999999;&#xFFFFFFFF00000041;"},
        {"&#x000000000000000041;&#00000000000000065;", "AA"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#65", "&#65"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.written;
        int n = hxml_decode(&buf[0], (int)buf.size());
        EXPECT_EQ(std::string(c.read), std::string(buf.c_str(), (size_t)n)) << c.written;
        EXPECT_EQ(strlen(buf.c_str()), (size_t)n) << c.written;
    }
}

// Element text and attribute values, quoted or bare, are read decoded; a
// CDATA section is not.
TEST(Xml, TextAndAttributesReadDecoded)
{
    Doc d("<r><url>srt://h:9000?streamid=cam&amp;passphrase=p&#x26;q</url>"
          "<pass>a&amp;b&lt;c</pass><c><![CDATA[x&amp;y]]></c>"
          "<e q=\"&quot;1&quot; &amp; 2\" b=x&amp;y/><f k=&lt;&gt;>t</f><g>a & b</g></r>");
    ASSERT_NE(nullptr, d.root);
    XMLN *url = xml_node_get(d.root, "url");
    EXPECT_STREQ("srt://h:9000?streamid=cam&passphrase=p&q", url->data);
    EXPECT_EQ((int)strlen(url->data), url->data_len);
    XMLN *pass = xml_node_get(d.root, "pass");
    EXPECT_STREQ("a&b<c", pass->data);
    EXPECT_EQ(5, pass->data_len);
    EXPECT_STREQ("x&amp;y", xml_node_get(d.root, "c")->data);
    XMLN *e = xml_node_get(d.root, "e");
    ASSERT_NE(nullptr, e->f_attrib);
    EXPECT_STREQ("\"1\" & 2", e->f_attrib->data);
    EXPECT_EQ(7, e->f_attrib->data_len);
    ASSERT_NE(nullptr, e->f_attrib->next);
    EXPECT_STREQ("x&y", e->f_attrib->next->data);
    XMLN *f = xml_node_get(d.root, "f");
    EXPECT_STREQ("<>", f->f_attrib->data);
    EXPECT_STREQ("t", f->data);
    EXPECT_STREQ("a & b", xml_node_get(d.root, "g")->data);
}

// A malformed document names the line and column where it goes wrong.
TEST(Xml, ErrorsGiveLineAndColumn)
{
    std::string dir = tk_tempdir();
    log_set_level(LOG_TRACE);
    struct {
        const char *text;
        int line, column;
        const char *why;
    } cases[] = {
        {"<a>\n  <b>1</c>\n</a>", 2, 7, "the end tag does not close the element open"},
        {"<a>\n<b x=\"1\" y=\"2\n\"/>\n<b x=\"3/>\n</a>", 4, 6,
         "an attribute value without its closing '\"'"},
        {"<a>\n\t<b>caf\xC3\xA9 &amp; tea<c/></b></a>", 2, 19, "an element with text holds an element too"},
        {"<?xml version=\"1.0\"?>\r\n<config>\r\n <url>x</url>\r\n", 4, 1, "the text ends with elements open"},
        {"<a>\n <b/> oops\n</a>", 2, 7, "text where an element or an end tag should be"},
        {"<a\n  x>", 2, 3, "an attribute without '=' and a value"},
        {"<a><!-- never\nclosed", 1, 4, "a comment without its \"-->\""},
    };
    ASSERT_EQ(0, log_init((dir + "/x.log").c_str()));
    for (const auto &c : cases) {
        Doc d(c.text);
        EXPECT_EQ(nullptr, d.root) << c.text;
    }
    log_close();
    std::string log = tk_read(dir + "/x-1.log");
    for (const auto &c : cases) {
        std::string want = "xxx_hxml_parse, err[-1] at line " + std::to_string(c.line) +
                           ", column " + std::to_string(c.column) + ": " + c.why + "\r\n";
        EXPECT_NE(std::string::npos, log.find(want)) << c.text << "\n" << log;
    }
    tk_rmtree(dir);
}

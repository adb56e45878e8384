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

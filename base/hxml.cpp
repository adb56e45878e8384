// This file implements the in-place XML tokenizer and the node tree that
// the configuration reader walks.
#include "base/hxml.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/util.h"

// Turns XML text into callbacks while writing NULs and decoded characters into that same text, and
// builds a node tree from those callbacks. hxml_parse moves one cursor through the text and hands
// each tag or text to a helper, which leaves the cursor behind what it read; a stack of open names
// checks the nesting. Positions for error messages are counted just before bytes are overwritten.
// The tree callbacks share a pointer to the current node, which goes down on a start and up on an
// end. Nodes keep pointers into the text, so the buffer has to outlive the tree.
static bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static void skip_ws(LTXMLPRS *p)
{
    while (p->cursor < p->end && is_ws(*p->cursor)) {
        p->cursor++;
    }
}

static bool starts_with(LTXMLPRS *p, const char *s)
{
    // The length is compared first so that memcmp stays within the text; the cursor must not be
    // past end, or the cast would give a huge size.
    size_t n = strlen(s);
    return (size_t)(p->end - p->cursor) >= n && memcmp(p->cursor, s, n) == 0;
}

// Finds s at or after the cursor; null when it is not before end.
static char *find_str(LTXMLPRS *p, const char *from, const char *s)
{
    size_t n = strlen(s);
    for (const char *c = from; c + n <= p->end; c++) {
        if (memcmp(c, s, n) == 0) {
            return (char *)c;
        }
    }
    return NULL;
}

// Counts lines and columns up to at, over the text as written: called
// before the parser writes into it.
static void count_to(LTXMLPRS *p, const char *at)
{
    if (p->counted == NULL) {
        p->counted = p->start;
        p->line = 1;
        p->column = 1;
    }
    for (; p->counted < at && p->counted < p->end; p->counted++) {
        unsigned char c = (unsigned char)*p->counted;
        if (c == '\n') {
            p->line++;
            p->column = 1;
        } else if ((c & 0xC0) != 0x80) { // UTF-8 continuation bytes are no column
            p->column++;
        }
    }
}

// Ends a name, value or text with a NUL in place of the character at at.
static void cut(LTXMLPRS *p, char *at)
{
    // The character at the cut is counted too, before it is lost: a newline that ends a name must
    // still raise the line number.
    count_to(p, at + 1);
    *at = '\0';
}

// Notes why and where the parse fails (at: where the trouble was seen; a
// place the parser wrote over already counts as the last one counted).
static int fail(LTXMLPRS *p, const char *at, const char *why)
{
    count_to(p, at);
    p->error = why;
    p->error_line = p->line;
    p->error_column = p->column;
    return -1;
}

static bool is_xml_char(uint32_t c)
{
    // Zero and the surrogates 0xD800 to 0xDFFF are left out, which lets char_ref use 0 for "no
    // character".
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The character a reference "&#...;" at s (n bytes there) stands for, and
// its length in *ref_len; 0 when it is none.
static uint32_t char_ref(const char *s, int n, int *ref_len)
{
    // Starts behind "&#". For "&#x41;" the digits 4 and 1 give 65, the loop stops at the ';' at
    // index 5, and the length is 6.
    int i = 2;
    bool hex = n > 2 && s[2] == 'x';
    if (hex) {
        i++;
    }
    uint32_t v = 0;
    int digits = 0;
    for (; i < n && s[i] != ';'; i++) {
        int d = hex ? hex_char_value(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        if (d < 0) {
            return 0;
        }
        v = v * (hex ? 16 : 10) + (uint32_t)d;
        if (v > 0x10FFFF) {
            return 0; // past every character (and before the sum could wrap)
        }
        digits++;
    }
    // Refuses a reference with no ';' within the n bytes, one without digits such as "&#;", and a
    // number that is no XML character.
    if (i >= n || digits == 0 || !is_xml_char(v)) {
        return 0;
    }
    *ref_len = i + 1;
    return v;
}

// Writes 1 to 4 bytes without a NUL and relies on the caller for a valid c. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
static int utf8_put(char *out, uint32_t c)
{
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (c >> 18));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

// Reads at i and writes at o, which never passes i, so unread bytes are not overwritten. The
// closing NUL may land on s[len], so that byte must be writable. Output is not read again:
// "&amp;lt;" becomes "&lt;" and stays so.
int hxml_decode(char *s, int len)
{
    static const struct {
        const char *name; // as written, with '&' and ';'
        char c;
    } entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    int o = 0;
    int i = 0;
    while (i < len) {
        if (s[i] != '&') {
            s[o++] = s[i++];
            continue;
        }
        int n = len - i;
        int used = 0;
        if (n > 2 && s[i + 1] == '#') {
            uint32_t c = char_ref(s + i, n, &used);
            if (c != 0) {
                // A reference is never shorter than what it writes: &#9; is
                // 4 bytes for 1, &#x10000; 9 for 4.
                o += utf8_put(s + o, c);
                i += used;
                continue;
            }
        } else {
            for (const auto &e : entities) {
                size_t el = strlen(e.name);
                if ((size_t)n >= el && memcmp(s + i, e.name, el) == 0) {
                    s[o++] = e.c;
                    i += (int)el;
                    // A continue in here would only reach the inner loop, so used doubles as the
                    // flag that an entity was replaced.
                    used = 1;
                    break;
                }
            }
            if (used) {
                continue;
            }
        }
        s[o++] = s[i++]; // a '&' that starts nothing stays as written
    }
    s[o] = '\0';
    return o;
}

static int hxml_parse_element_end(LTXMLPRS *p)
{
    const char *tag = p->cursor;
    // The tag's own position is kept now, because a wrong name is only noticed after the count has
    // moved past the tag.
    count_to(p, tag);
    int tag_line = p->line, tag_column = p->column;
    p->cursor += 2; // "</"
    skip_ws(p);
    char *name = p->cursor;
    while (p->cursor < p->end && !is_ws(*p->cursor) && *p->cursor != '>') {
        p->cursor++;
    }
    if (p->cursor >= p->end) {
        return fail(p, p->end, "the text ends inside an end tag");
    }
    char *name_end = p->cursor;
    skip_ws(p);
    // Must come before the cut: without white space after the name, name_end is the '>' itself and
    // would already be a NUL.
    if (p->cursor >= p->end || *p->cursor != '>') {
        return fail(p, p->cursor, "an end tag holds more than its name");
    }
    if (p->stack_index <= 0) {
        return fail(p, tag, "an end tag with no element open");
    }
    cut(p, name_end);
    p->cursor++;
    const char *top = p->stack[p->stack_index];
    // Case is ignored, so "</Item>" closes "<item>"; end_cb gets the name as the start tag wrote
    // it.
    if (strcasecmp(name, top) != 0) {
        LOGF(LOG_ERROR, "cur name[%s] != stack name[%s]!!!", name, top);
        fail(p, p->cursor, "the end tag does not close the element open");
        p->error_line = tag_line;
        p->error_column = tag_column;
        return -1;
    }
    if (p->end_cb) {
        p->end_cb(p->userdata, top);
    }
    p->stack_index--;
    return 0;
}

// Reads the character at the cursor unchecked, so callers first make sure it is before end. A '/'
// without '>' behind it stays part of a name or value.
static bool at_self_close(LTXMLPRS *p)
{
    return p->cursor[0] == '/' && p->cursor + 1 < p->end && p->cursor[1] == '>';
}

static void add_attr(LTXMLPRS *p, int *count, const char *name, const char *value)
{
    // Keeps at most 99 pairs and drops further ones silently, so the last pair stays null and ends
    // the list for start_cb.
    if (*count < HXML_MAX_ATTR - 1) {
        p->attr[*count * 2] = name;
        p->attr[*count * 2 + 1] = value;
        (*count)++;
    }
}

// Reads attributes until '>' (returns 0) or "/>" (returns 1); -1 on error.
static int hxml_parse_attrs(LTXMLPRS *p, int *count)
{
    for (;;) {
        skip_ws(p);
        if (p->cursor >= p->end) {
            return fail(p, p->end, "the text ends inside a start tag");
        }
        if (*p->cursor == '>') {
            cut(p, p->cursor);
            p->cursor++;
            return 0;
        }
        if (starts_with(p, "/>")) {
            cut(p, p->cursor);
            p->cursor += 2;
            return 1;
        }
        char *name = p->cursor;
        while (p->cursor < p->end && *p->cursor != '=' && *p->cursor != '>' && !at_self_close(p)) {
            p->cursor++;
        }
        if (p->cursor >= p->end || *p->cursor != '=') {
            return fail(p, name, "an attribute without '=' and a value");
        }
        char *name_end = p->cursor;
        // White space before the '=' is not part of the name: in "a = 1" the name is "a".
        while (name_end > name && is_ws(name_end[-1])) {
            name_end--;
        }
        if (name_end == name) {
            return fail(p, name, "an attribute without a name");
        }
        cut(p, name_end);
        p->cursor++; // '='
        skip_ws(p);
        if (p->cursor >= p->end) {
            return fail(p, p->end, "the text ends inside a start tag");
        }
        char *value;
        if (*p->cursor == '"') {
            value = ++p->cursor;
            while (p->cursor < p->end && *p->cursor != '"') {
                p->cursor++;
            }
            if (p->cursor >= p->end) {
                return fail(p, value - 1, "an attribute value without its closing '\"'");
            }
            // Cut first, then decode: the count needs the bytes as written, and decoding may move
            // them. The cursor stays at the old closing quote, so the parse goes on from there
            // however much the value shrank.
            cut(p, p->cursor);
            hxml_decode(value, (int)(p->cursor - value));
            p->cursor++;
        } else {
            value = p->cursor;
            while (p->cursor < p->end && !is_ws(*p->cursor) && *p->cursor != '>' &&
                   !at_self_close(p)) {
                p->cursor++;
            }
            if (p->cursor >= p->end) {
                return fail(p, p->end, "the text ends inside a start tag");
            }
            char *value_end = p->cursor;
            // White space ends only the value, and the loop goes on with the next attribute.
            if (is_ws(*p->cursor)) {
                cut(p, value_end);
                hxml_decode(value, (int)(value_end - value));
                p->cursor++;
            } else {
                // '>' or "/>" ends the value and the start tag.
                int closed = *p->cursor == '>' ? 0 : 1;
                // closed was read before this cut, which overwrites the '>' or '/' it depends on.
                // For "a=1/>" the cursor skips 2 characters and 1 is returned; "a=>" gives an
                // empty value and 0.
                cut(p, value_end);
                hxml_decode(value, (int)(value_end - value));
                p->cursor += closed ? 2 : 1;
                add_attr(p, count, name, value);
                return closed;
            }
        }
        add_attr(p, count, name, value);
    }
}

// Text content after an open element; on return the end tag has been read.
static int hxml_parse_text(LTXMLPRS *p)
{
    char *text = p->cursor;
    char *lt;
    int len;
    if (starts_with(p, "<![CDATA[")) {
        text = p->cursor + 9;
        lt = (char *)memchr(text, '<', (size_t)(p->end - text));
        // The length test keeps lt - 3 from reaching back before the section's text. For
        // "<![CDATA[ab]]></x>" lt is 5 past text, so len becomes 2.
        if (lt == NULL || lt - text < 3 || memcmp(lt - 3, "]]>", 3) != 0) {
            return fail(p, p->cursor, "a CDATA section not ended by \"]]>\" before the next '<'");
        }
        // CDATA content is handed on as written; hxml_decode is not run on it.
        len = (int)(lt - 3 - text);
        cut(p, lt - 3);
    } else {
        lt = (char *)memchr(text, '<', (size_t)(p->end - text));
        if (lt == NULL) {
            return fail(p, p->end, "the text ends inside an element's text");
        }
        // Has to precede decoding, which shifts the text and can put its NUL over the '<' at lt.
        count_to(p, lt);
        len = hxml_decode(text, (int)(lt - text));
    }
    if (lt + 1 >= p->end || lt[1] != '/') {
        return fail(p, lt, "an element with text holds an element too");
    }
    *lt = '\0';
    // Reported before the end tag is checked, so a callback may get text of an element that then
    // fails. hxml_parse has skipped leading white space but trailing stays: "<a> hi </a>" reports
    // "hi ".
    if (p->text_cb) {
        p->text_cb(p->userdata, text, len);
    }
    // The end tag starts at the NUL written over '<'.
    p->cursor = lt;
    *lt = '<';
    // The '<' is back only for this call. Afterwards the NUL returns, since it ends the text
    // passed to text_cb whenever decoding did not shorten it.
    int ret = hxml_parse_element_end(p);
    *lt = '\0';
    return ret;
}

static int hxml_parse_element_start(LTXMLPRS *p, bool *open_left)
{
    const char *tag = p->cursor;
    p->cursor++; // '<'
    skip_ws(p);
    char *name = p->cursor;
    while (p->cursor < p->end && !is_ws(*p->cursor) && *p->cursor != '>' && !at_self_close(p)) {
        p->cursor++;
    }
    if (p->cursor >= p->end) {
        return fail(p, p->end, "the text ends inside a start tag");
    }
    if (p->cursor == name) {
        return fail(p, tag, "an element without a name");
    }
    // Index 0 is never used, so 1024 entries hold 1023 open names.
    if (p->stack_index + 1 >= HXML_MAX_STACK) {
        return fail(p, tag, "more than 1023 elements open");
    }
    // Pushed while still unterminated; whichever cut below applies ends the name in place.
    p->stack[++p->stack_index] = name;
    // Clears the previous element's pairs, so the attributes read now are followed by nulls.
    memset(p->attr, 0, sizeof(p->attr));
    int closed;
    if (*p->cursor == '>') {
        cut(p, p->cursor);
        p->cursor++;
        closed = 0;
    } else if (*p->cursor == '/') {
        // The name loop stops at a '/' only when '>' follows, so two characters are skipped.
        cut(p, p->cursor);
        p->cursor += 2;
        closed = 1;
    } else {
        cut(p, p->cursor);
        p->cursor++;
        int count = 0;
        closed = hxml_parse_attrs(p, &count);
        if (closed < 0) {
            return -1;
        }
    }
    // The attribute array is cleared right after the call, so a callback may keep the strings but
    // not the array.
    if (p->start_cb) {
        p->start_cb(p->userdata, name, p->attr);
    }
    memset(p->attr, 0, sizeof(p->attr));
    if (closed) {
        // "<a/>" gives the same start and end calls as "<a></a>".
        if (p->end_cb) {
            p->end_cb(p->userdata, name);
        }
        p->stack_index--;
        *open_left = false;
    } else {
        *open_left = true;
    }
    return 0;
}

// The caller sets start, end and the callbacks, and stack_index must be 0 on entry because it is
// not reset here.
int hxml_parse(LTXMLPRS *p)
{
    p->cursor = p->start;
    p->counted = NULL;
    p->error = NULL;
    skip_ws(p);
    if (starts_with(p, "<?")) {
        char *q = find_str(p, p->cursor + 2, "?>");
        if (q == NULL) {
            return fail(p, p->cursor, "an XML declaration without its \"?>\"");
        }
        p->cursor = q + 2;
    } else {
        p->cursor = p->start;
    }
    for (;;) {
        skip_ws(p);
        if (p->cursor >= p->end) {
            // Reaching the end with nothing open is success, also for a text that holds no
            // element, such as a lone comment.
            return p->stack_index == 0 ? 0 : fail(p, p->end, "the text ends with elements open");
        }
        if (*p->cursor != '<') {
            return fail(p, p->cursor, "text where an element or an end tag should be");
        }
        if (starts_with(p, "</")) {
            if (hxml_parse_element_end(p) != 0) {
                return -1;
            }
            // The outermost element has closed, so what follows it is not read.
            if (p->stack_index == 0) {
                return 0;
            }
            continue;
        }
        if (starts_with(p, "<!--")) {
            // The search starts behind the opening "<!--", so its own dashes cannot serve as the
            // end.
            char *q = find_str(p, p->cursor + 4, "-->");
            if (q == NULL) {
                return fail(p, p->cursor, "a comment without its \"-->\"");
            }
            p->cursor = q + 3;
            continue;
        }
        bool open_left = false;
        if (hxml_parse_element_start(p, &open_left) != 0) {
            return -1;
        }
        if (!open_left) {
            if (p->stack_index == 0) {
                return 0;
            }
            continue;
        }
        skip_ws(p);
        if (p->cursor >= p->end) {
            return fail(p, p->end, "the text ends with elements open");
        }
        // A child, comment or end tag goes back to the loop, which drops the white space before
        // it. CDATA also starts with '<' but counts as text.
        if (*p->cursor == '<' && !starts_with(p, "<![CDATA[")) {
            continue;
        }
        if (hxml_parse_text(p) != 0) {
            return -1;
        }
    }
}

// Appends through l_child, so children keep document order without a walk. The name is stored as a
// pointer, not copied; a null parent makes a root.
XMLN *xml_node_add(XMLN *parent, const char *name)
{
    XMLN *node = (XMLN *)calloc(1, sizeof(XMLN));
    if (node == NULL) {
        LOGF(LOG_ERROR, "memory alloc fail!!!");
        return NULL;
    }
    node->type = NTYPE_TAG;
    node->name = name;
    if (parent != NULL) {
        node->parent = parent;
        if (parent->l_child == NULL) {
            parent->f_child = node;
        } else {
            parent->l_child->next = node;
            node->prev = parent->l_child;
        }
        parent->l_child = node;
    }
    return node;
}

// Keeps both pointers without copying, and does not look for an attribute of the same name, so
// duplicates stay in order. xml_node_del of the element frees it.
XMLN *xml_attr_add(XMLN *node, const char *name, const char *value)
{
    if (node == NULL || name == NULL || value == NULL) {
        return NULL;
    }
    XMLN *attr = (XMLN *)calloc(1, sizeof(XMLN));
    if (attr == NULL) {
        LOGF(LOG_ERROR, "memory alloc fail!!!");
        return NULL;
    }
    attr->type = NTYPE_ATTRIB;
    attr->name = name;
    attr->data = value;
    attr->data_len = (int32_t)strlen(value);
    attr->parent = node;
    if (node->l_attrib == NULL) {
        node->f_attrib = attr;
    } else {
        node->l_attrib->next = attr;
        attr->prev = node->l_attrib;
    }
    node->l_attrib = attr;
    return attr;
}

// Looks at direct children only; follow next from the result to find further ones of that name.
XMLN *xml_node_get(XMLN *parent, const char *name)
{
    if (parent == NULL || name == NULL) {
        return NULL;
    }
    for (XMLN *c = parent->f_child; c != NULL; c = c->next) {
        if (c->name != NULL && strcasecmp(c->name, name) == 0) {
            return c;
        }
    }
    return NULL;
}

// Leaves links to the node as they are, so the caller must unlink it or be freeing the whole list.
// The name is not freed.
static void xml_free_node(XMLN *node)
{
    if (node->owns_data) {
        free((void *)node->data);
    }
    free(node);
}

// Unlinking covers the child list but not f_attrib and l_attrib, so node has to be an element.
void xml_node_del(XMLN *node)
{
    if (node == NULL) {
        return;
    }
    XMLN *a = node->f_attrib;
    while (a != NULL) {
        // Read before the free, as next lies in the memory being released.
        XMLN *next = a->next;
        xml_free_node(a);
        a = next;
    }
    // Children iteratively by sibling, recursively by depth.
    while (node->f_child != NULL) {
        // The call unlinks the child and so moves f_child to its sibling; that is what ends this
        // loop.
        xml_node_del(node->f_child);
    }
    if (node->prev != NULL) {
        node->prev->next = node->next;
    }
    if (node->next != NULL) {
        node->next->prev = node->prev;
    }
    if (node->parent != NULL) {
        if (node->parent->f_child == node) {
            node->parent->f_child = node->next;
        }
        if (node->parent->l_child == node) {
            node->parent->l_child = node->prev;
        }
    }
    xml_free_node(node);
}

static void tree_start(void *userdata, const char *name, const char **attr)
{
    XMLN **cur = (XMLN **)userdata;
    XMLN *node = xml_node_add(*cur, name);
    if (node == NULL) {
        return;
    }
    // Stops at the first null pair, which add_attr and the clearing of attr guarantee within the
    // array.
    for (int i = 0; i < HXML_MAX_ATTR && attr[i * 2] != NULL && attr[i * 2 + 1] != NULL; i++) {
        xml_attr_add(node, attr[i * 2], attr[i * 2 + 1]);
    }
    *cur = node;
}

static void tree_end(void *userdata, const char *name)
{
    (void)name;
    XMLN **cur = (XMLN **)userdata;
    if (*cur == NULL) {
        return;
    }
    (*cur)->finished = 1;
    // A root has no parent, so the current node stays on it after its end tag. That is how
    // hxml_parse_tree gets the root back.
    if ((*cur)->parent != NULL) {
        *cur = (*cur)->parent;
    }
}

static void tree_text(void *userdata, const char *text, int len)
{
    // Only the pointer into the parsed text is stored; owns_data stays 0, so deleting the node
    // leaves the text alone.
    XMLN **cur = (XMLN **)userdata;
    if (*cur == NULL) {
        return;
    }
    (*cur)->data = text;
    (*cur)->data_len = len;
}

static XMLN *tree_root(XMLN *node)
{
    while (node != NULL && node->parent != NULL) {
        node = node->parent;
    }
    return node;
}

// Drops the result code, so null can mean an error or a text without elements; use hxml_parse_tree
// to tell them apart.
XMLN *xxx_hxml_parse(char *text, int len)
{
    int ret = 0;
    return hxml_parse_tree(text, len, &ret);
}

XMLN *hxml_parse_tree(char *text, int len, int *result)
{
    *result = 0;
    if (text == NULL || len <= 0) {
        return NULL;
    }
    // The zeroed state also supplies the stack_index of 0 that hxml_parse expects.
    LTXMLPRS *p = (LTXMLPRS *)calloc(1, sizeof(LTXMLPRS));
    if (p == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!", "xxx_hxml_parse");
        *result = -1;
        return NULL;
    }
    XMLN *cur = NULL;
    p->start = text;
    p->end = text + len;
    p->userdata = &cur;
    p->start_cb = tree_start;
    p->end_cb = tree_end;
    p->text_cb = tree_text;
    int ret = hxml_parse(p);
    *result = ret;
    if (ret != 0) {
        // Logged before p is freed, since the cause and position are read from it.
        log_print(LOG_ERROR, "%s, err[%d] at line %d, column %d: %s", "xxx_hxml_parse", ret,
                  p->error_line, p->error_column, p->error != NULL ? p->error : "malformed");
        free(p);
        // A failure can leave cur deep in the tree; deleting from there would lose its ancestors,
        // so the climb to the root comes first. With no node yet both calls just pass null along.
        xml_node_del(tree_root(cur));
        return NULL;
    }
    // The nodes point into text and not into p, so the state can go while the tree stays.
    free(p);
    return cur;
}

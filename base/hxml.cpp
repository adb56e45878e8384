// This file implements the in-place XML tokenizer and the node tree that
// the configuration reader walks.
#include "base/hxml.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"

// Tokenizes XML inside the caller's buffer and builds a node tree from the resulting events.
// hxml_parse moves one cursor from start to end, and its helpers write NULs over delimiters so
// that names, values and text become C strings without copying. A stack of open names checks that
// end tags match. The tree callbacks share a pointer to the current node through userdata: a start
// tag moves it down, an end tag moves it up. xxx_hxml_parse connects the two halves and returns
// the root, whose nodes keep pointing into the buffer.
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

// The remaining length is tested first, so memcmp never reads past end.
static bool starts_with(LTXMLPRS *p, const char *s)
{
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

// Expects the cursor on "</". Names are compared without regard to case, and end_cb receives the
// spelling of the start tag: "<Url>" closed by "</url>" reports "Url".
static int hxml_parse_element_end(LTXMLPRS *p)
{
    p->cursor += 2; // "</"
    skip_ws(p);
    char *name = p->cursor;
    while (p->cursor < p->end && !is_ws(*p->cursor) && *p->cursor != '>') {
        p->cursor++;
    }
    if (p->cursor >= p->end) {
        return -1;
    }
    // The position is only remembered here. In "</a>" it is the '>' itself, and writing the NUL
    // now would make the test for '>' below fail.
    char *name_end = p->cursor;
    skip_ws(p);
    if (p->cursor >= p->end || *p->cursor != '>') {
        return -1;
    }
    *name_end = '\0';
    p->cursor++;
    // Index 0 of the stack is never filled, so an end tag with nothing open has no name to compare
    // with.
    if (p->stack_index <= 0) {
        return -1;
    }
    const char *top = p->stack[p->stack_index];
    if (strcasecmp(name, top) != 0) {
        log_print(LOG_ERROR, "%s, cur name[%s] != stack name[%s]!!!\r\n", "hxml_parse_element_end",
                  name, top);
        return -1;
    }
    if (p->end_cb) {
        p->end_cb(p->userdata, top);
    }
    p->stack_index--;
    return 0;
}

// Reads attributes until '>' (returns 0) or "/>" (returns 1); -1 on error.
static int hxml_parse_attrs(LTXMLPRS *p, int *count)
{
    for (;;) {
        skip_ws(p);
        if (p->cursor >= p->end) {
            return -1;
        }
        if (*p->cursor == '>') {
            *p->cursor = '\0';
            p->cursor++;
            return 0;
        }
        if (starts_with(p, "/>")) {
            *p->cursor = '\0';
            p->cursor += 2;
            return 1;
        }
        char *name = p->cursor;
        while (p->cursor < p->end && *p->cursor != '=' && *p->cursor != '>' &&
               !(p->cursor[0] == '/' && p->cursor + 1 < p->end && p->cursor[1] == '>')) {
            p->cursor++;
        }
        // An attribute needs '='; a bare name that runs into '>' or "/>" is an error.
        if (p->cursor >= p->end || *p->cursor != '=') {
            return -1;
        }
        char *name_end = p->cursor;
        // The scan above stops only at '=', so blanks before it are still part of the name. For x
        // = "1" this cuts "x " back to "x".
        while (name_end > name && is_ws(name_end[-1])) {
            name_end--;
        }
        if (name_end == name) {
            return -1;
        }
        *name_end = '\0';
        p->cursor++; // '='
        skip_ws(p);
        if (p->cursor >= p->end) {
            return -1;
        }
        char *value;
        // Inside double quotes blanks, '>' and "/>" belong to the value; without them any of these
        // ends it.
        if (*p->cursor == '"') {
            value = ++p->cursor;
            while (p->cursor < p->end && *p->cursor != '"') {
                p->cursor++;
            }
            if (p->cursor >= p->end) {
                return -1;
            }
            *p->cursor = '\0';
            p->cursor++;
        } else {
            value = p->cursor;
            while (p->cursor < p->end && !is_ws(*p->cursor) && *p->cursor != '>' &&
                   !(p->cursor[0] == '/' && p->cursor + 1 < p->end && p->cursor[1] == '>')) {
                p->cursor++;
            }
            if (p->cursor >= p->end) {
                return -1;
            }
            if (is_ws(*p->cursor)) {
                *p->cursor = '\0';
                p->cursor++;
            } else {
                // '>' or "/>" ends the value; it is cut when that is consumed
                // below, so remember the value by terminating a copy position.
                char term = *p->cursor;
                int closed = term == '>' ? 0 : 1;
                *p->cursor = '\0';
                // The tag's own end is consumed here, so the loop could not see it any more; the
                // pair is therefore stored and the result returned at once. For x=1/> the NUL
                // replaces '/', the cursor skips two characters and closed is 1.
                p->cursor += closed ? 2 : 1;
                if (*count < HXML_MAX_ATTR - 1) {
                    p->attr[*count * 2] = name;
                    p->attr[*count * 2 + 1] = value;
                    (*count)++;
                }
                return closed;
            }
        }
        // At most 99 pairs are stored, which leaves the last pair null as the end mark for
        // start_cb. Further attributes are still read, but dropped.
        if (*count < HXML_MAX_ATTR - 1) {
            p->attr[*count * 2] = name;
            p->attr[*count * 2 + 1] = value;
            (*count)++;
        }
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
        if (lt == NULL) {
            return -1;
        }
        if (lt - text < 3 || memcmp(lt - 3, "]]>", 3) != 0) {
            return -1;
        }
        // For <![CDATA[hi]]></a> lt is 5 characters after text; taking off the three of "]]>"
        // gives a length of 2, and the NUL lands on the first ']'.
        len = (int)(lt - 3 - text);
        lt[-3] = '\0';
    } else {
        lt = (char *)memchr(text, '<', (size_t)(p->end - text));
        if (lt == NULL) {
            return -1;
        }
        len = (int)(lt - text);
    }
    // Text must be followed directly by the end tag of its element. Text followed by a child
    // element or a comment is an error.
    if (lt + 1 >= p->end || lt[1] != '/') {
        return -1;
    }
    *lt = '\0';
    if (p->text_cb) {
        p->text_cb(p->userdata, text, len);
    }
    // The end tag starts at the NUL written over '<'.
    p->cursor = lt;
    *lt = '<';
    // The '<' is back only for this call. It becomes NUL again afterwards, because text kept by
    // the callback would otherwise run on into the end tag.
    int ret = hxml_parse_element_end(p);
    *lt = '\0';
    return ret;
}

// Pushes the name, gathers the attributes and calls start_cb. A self-closing tag also gets its
// end_cb and is popped here, so callbacks see the same pair of events as for "<a></a>". open_left
// is set only on success.
static int hxml_parse_element_start(LTXMLPRS *p, bool *open_left)
{
    p->cursor++; // '<'
    skip_ws(p);
    char *name = p->cursor;
    while (p->cursor < p->end && !is_ws(*p->cursor) && *p->cursor != '>' &&
           !(p->cursor[0] == '/' && p->cursor + 1 < p->end && p->cursor[1] == '>')) {
        p->cursor++;
    }
    if (p->cursor >= p->end || p->cursor == name) {
        return -1;
    }
    // Since index 0 is unused, at most 1023 elements can be open at once.
    if (p->stack_index + 1 >= HXML_MAX_STACK) {
        return -1;
    }
    // The name is not terminated yet. Each branch below first reads the character after it, then
    // overwrites that character with NUL.
    p->stack[++p->stack_index] = name;
    memset(p->attr, 0, sizeof(p->attr));
    int closed;
    if (*p->cursor == '>') {
        *p->cursor = '\0';
        p->cursor++;
        closed = 0;
    } else if (*p->cursor == '/') {
        *p->cursor = '\0';
        // The name scan stops at '/' only when '>' follows, so skipping two characters is right.
        p->cursor += 2;
        closed = 1;
    } else {
        *p->cursor = '\0';
        p->cursor++;
        int count = 0;
        closed = hxml_parse_attrs(p, &count);
        if (closed < 0) {
            return -1;
        }
    }
    if (p->start_cb) {
        p->start_cb(p->userdata, name, p->attr);
    }
    // The array is reused for the next tag; a callback must take the pointers it needs before it
    // returns.
    memset(p->attr, 0, sizeof(p->attr));
    if (closed) {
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

// Sets only the cursor, so the caller must pass a state with stack_index 0 and start, end and
// callbacks filled in. Each round handles one end tag, comment or start tag, the last together
// with any text it holds.
int hxml_parse(LTXMLPRS *p)
{
    p->cursor = p->start;
    skip_ws(p);
    if (starts_with(p, "<?")) {
        char *q = find_str(p, p->cursor + 2, "?>");
        if (q == NULL) {
            return -1;
        }
        p->cursor = q + 2;
    } else {
        p->cursor = p->start;
    }
    for (;;) {
        skip_ws(p);
        if (p->cursor >= p->end) {
            // Running out of input is fine only with no element open. Blank text therefore
            // succeeds without a single callback.
            return p->stack_index == 0 ? 0 : -1;
        }
        if (*p->cursor != '<') {
            return -1;
        }
        if (starts_with(p, "</")) {
            if (hxml_parse_element_end(p) != 0) {
                return -1;
            }
            if (p->stack_index == 0) {
                return 0;
            }
            continue;
        }
        // This test must come before the start tag is parsed, which would take "!--" as an element
        // name.
        if (starts_with(p, "<!--")) {
            char *q = find_str(p, p->cursor + 4, "-->");
            if (q == NULL) {
                return -1;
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
            return -1;
        }
        // Blanks after a start tag are dropped, and a '<' that does not open CDATA goes back to
        // the main loop as a child, comment or end tag. So "<a> </a>" produces no text callback.
        if (*p->cursor == '<' && !starts_with(p, "<![CDATA[")) {
            continue;
        }
        if (hxml_parse_text(p) != 0) {
            return -1;
        }
    }
}

// Appends as the last child, which keeps document order; a null parent makes a root. The name is
// stored as a pointer, not copied.
XMLN *xml_node_add(XMLN *parent, const char *name)
{
    XMLN *node = (XMLN *)calloc(1, sizeof(XMLN));
    if (node == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "xml_node_add");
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

// Appends to the attribute list, which is separate from the child list, so xml_node_get does not
// find attributes. The value is not copied and owns_data stays 0.
XMLN *xml_attr_add(XMLN *node, const char *name, const char *value)
{
    if (node == NULL || name == NULL || value == NULL) {
        return NULL;
    }
    XMLN *attr = (XMLN *)calloc(1, sizeof(XMLN));
    if (attr == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "xml_attr_add");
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

// Looks at direct children only and returns the first match in document order.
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

static void xml_free_node(XMLN *node)
{
    if (node->owns_data) {
        free((void *)node->data);
    }
    free(node);
}

// Frees the attributes, then the children, then unlinks the node from its siblings and parent
// before freeing it. It can therefore remove a subtree from a living tree as well as a whole tree.
void xml_node_del(XMLN *node)
{
    if (node == NULL) {
        return;
    }
    XMLN *a = node->f_attrib;
    while (a != NULL) {
        // The link must be read before the attribute is freed.
        XMLN *next = a->next;
        xml_free_node(a);
        a = next;
    }
    // Children iteratively by sibling, recursively by depth.
    while (node->f_child != NULL) {
        // The loop ends because each call unlinks the child and moves f_child on to its next
        // sibling.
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
    // The first null pair ends the list.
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
    // At the root the pointer stays where it is, so the finished tree can still be reached after
    // the last end tag.
    if ((*cur)->parent != NULL) {
        *cur = (*cur)->parent;
    }
}

// Stores a pointer into the parsed buffer; owns_data stays 0, so deleting the node does not free
// the text.
static void tree_text(void *userdata, const char *text, int len)
{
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

XMLN *xxx_hxml_parse(char *text, int len)
{
    if (text == NULL || len <= 0) {
        return NULL;
    }
    LTXMLPRS *p = (LTXMLPRS *)calloc(1, sizeof(LTXMLPRS));
    if (p == NULL) {
        log_print(LOG_ERROR, "%s, memory alloc fail!!!\r\n", "xxx_hxml_parse");
        return NULL;
    }
    XMLN *cur = NULL;
    p->start = text;
    p->end = text + len;
    // The callbacks get the address of cur, so their moves through the tree are visible here after
    // the parse.
    p->userdata = &cur;
    p->start_cb = tree_start;
    p->end_cb = tree_end;
    p->text_cb = tree_text;
    int ret = hxml_parse(p);
    // The state can go before the tree is used, because the nodes point into text and not into the
    // state.
    free(p);
    if (ret != 0) {
        log_print(LOG_ERROR, "%s, err[%d]\r\n", "xxx_hxml_parse", ret);
        // After an error cur may be deep inside the tree. Deleting from the root frees the
        // ancestors and their other children too; with no node built yet both calls just pass null
        // through.
        xml_node_del(tree_root(cur));
        return NULL;
    }
    // On success cur is the root, or null when the text held no element.
    return cur;
}

// Small non-validating XML tokenizer working in place, and the node tree
// built from its callbacks.
#ifndef CASTKEEP_BASE_HXML_H
#define CASTKEEP_BASE_HXML_H

#include <stdint.h>

#define HXML_MAX_STACK 1024 // element stack; index 0 unused
#define HXML_MAX_ATTR 100   // attribute pairs; the last stays null

typedef struct {
    char *start;                         // first character of the text
    char *end;                           // one past the last character
    char *cursor;                        // current position
    char *stack[HXML_MAX_STACK];         // open element names
    int stack_index;                     // number of open elements
    const char *attr[HXML_MAX_ATTR * 2]; // (name, value) pairs
    void *userdata;                      // handed to every callback
    void (*start_cb)(void *userdata, const char *name, const char **attr);
    void (*end_cb)(void *userdata, const char *name);
    void (*text_cb)(void *userdata, const char *text, int len);
    const char *error;                   // why the parse failed (static text)
    int error_line, error_column;        // where it failed (from 1)
    char *counted;                       // lines and columns counted up to here,
    int line, column;                    // before the parser wrote into the text
} LTXMLPRS;

#define NTYPE_TAG 0
#define NTYPE_ATTRIB 1
#define NTYPE_CDATA 2

// One element or attribute. Names and data point into the parsed buffer,
// which must outlive the tree (unless owns_data is set for data).
typedef struct XMLN {
    int owns_data;         // deleting the node frees data
    const char *name;      // element or attribute name
    int type;              // NTYPE_*
    const char *data;      // element text or attribute value
    int32_t data_len;      // bytes of data
    int finished;          // end tag seen
    struct XMLN *parent;   // owning element
    struct XMLN *f_child;  // first child element
    struct XMLN *l_child;  // last child element
    struct XMLN *prev;     // previous sibling
    struct XMLN *next;     // next sibling
    struct XMLN *f_attrib; // first attribute
    struct XMLN *l_attrib; // last attribute
} XMLN;

// Tokenizes the state's text; 0 success, -1 error (error, error_line and
// error_column set; columns count characters). Writes NULs into the text;
// text and attribute values are reported with their entities and
// character references decoded (hxml_decode).
int hxml_parse(LTXMLPRS *parse);
// Decodes in place the five predefined entities (&lt; &gt; &amp; &quot;
// &apos;) and the character references (&#N; &#xH;, written in UTF-8) of
// the len bytes at s; returns the new length (never longer) and ends the
// text with a NUL. A '&' that starts none of them, and a reference to no
// XML character (0, other controls, surrogates, U+FFFE, U+FFFF, past
// U+10FFFF), stay as written.
int hxml_decode(char *s, int len);
// Parses text (modified in place) into a tree; null on error or no element.
// An error is logged with its line, column and cause.
XMLN *xxx_hxml_parse(char *text, int len);
// The same, with hxml_parse's result in *result: 0 with a null tree when
// the text holds no element.
XMLN *hxml_parse_tree(char *text, int len, int *result);
XMLN *xml_node_add(XMLN *parent, const char *name);
XMLN *xml_attr_add(XMLN *node, const char *name, const char *value);
// First child element named name (case-insensitive), or null.
XMLN *xml_node_get(XMLN *parent, const char *name);
void xml_node_del(XMLN *node);

#endif

// This file implements the MPEG-TS demultiplexer: 188-byte packets, the
// PAT and PMT sections gathered across the packets of their PID and
// checked by their CRC-32, and PES packets gathered per stream and handed
// on whole.
//
// Every field is read against the end of the packet, section or PES it
// belongs to; what does not fit is ignored (tables) or dropped (PES),
// never read past. A continuity gap on a stream drops the PES it damaged.
#include "sources/ts_parser.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"

#define PID_PAT 0x0000
#define PID_NULL 0x1FFF

static void ts_free_programs(TSPARSER *parser)
{
    TSPROGRAM *pg = parser->programs;
    while (pg != NULL) {
        TSSTREAM *st = pg->streams;
        while (st != NULL) {
            TSSTREAM *next = st->next;
            free(st->buf);
            free(st);
            st = next;
        }
        TSPROGRAM *next = pg->next;
        free(pg);
        pg = next;
    }
    parser->programs = parser->tail = NULL;
    parser->n_programs = parser->n_streams = 0;
    parser->pat.len = 0;
    parser->pat.cc = -1;
    parser->pat_read = parser->pmts_read = 0;
}

bool ts_parser_init(TSPARSER *parser)
{
    if (parser == NULL) {
        return false;
    }
    memset(parser, 0, sizeof(*parser));
    parser->pat.cc = -1;
    parser->mutex = sys_os_create_mutex();
    return parser->mutex != NULL;
}

void ts_parser_set_callback(TSPARSER *parser, TS_PAYLOAD_CB cb, TS_STREAM_CB want, void *user)
{
    sys_os_mutex_enter(parser->mutex);
    parser->cb = cb;
    parser->want = want;
    parser->user = user;
    sys_os_mutex_leave(parser->mutex);
}

void ts_parser_reset(TSPARSER *parser)
{
    if (parser != NULL) {
        ts_free_programs(parser);
    }
}

void ts_parser_deinit(TSPARSER *parser)
{
    if (parser == NULL) {
        return;
    }
    ts_free_programs(parser);
    sys_os_destroy_sig_mutex(parser->mutex);
    parser->mutex = NULL;
}

static uint64_t ts_read_stamp(const uint8_t *p)
{
    return ((uint64_t)((p[0] >> 1) & 0x07) << 30) | ((uint64_t)p[1] << 22) |
           ((uint64_t)(p[2] >> 1) << 15) | ((uint64_t)p[3] << 7) | (uint64_t)(p[4] >> 1);
}

// Stream ids whose PES carry no optional header (padding, private 2, ECM,
// EMM, DSM-CC, H.222.1 type E, program stream directory).
static bool ts_sid_without_header(int sid)
{
    return sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 ||
           sid == 0xF2 || sid == 0xF8 || sid == 0xFF;
}

// Parses the PES held by st and hands its payload on; a PES whose header
// does not fit in the bytes held is dropped.
static void ts_parse_pes(TSPARSER *parser, TSSTREAM *st)
{
    const uint8_t *b = st->buf;
    int n = st->len;
    if (n < 6 || b[0] != 0 || b[1] != 0 || b[2] != 1) {
        parser->bad_pes++;
        LOGF(LOG_WARN, "pid %d: PES without its start code dropped (%d bytes)", st->pid, n);
        return;
    }
    int sid = b[3];
    int plen = (b[4] << 8) | b[5];
    if (ts_sid_without_header(sid)) {
        return;
    }
    int end = plen == 0 || 6 + plen > n ? n : 6 + plen; // never past the bytes held
    if (end < 9 || (b[6] & 0xC0) != 0x80) {
        parser->bad_pes++;
        LOGF(LOG_WARN, "pid %d: PES header not readable, dropped", st->pid);
        return;
    }
    int flags = b[7] >> 6;
    int hdl = b[8];
    if (9 + hdl > end || (flags == 2 && hdl < 5) || (flags == 3 && hdl < 10)) {
        parser->bad_pes++;
        LOGF(LOG_WARN, "pid %d: PES header length %d past its %d bytes, dropped", st->pid, hdl,
             end);
        return;
    }
    TSPES pes = {st->stream_type, st->pid, 0, 0, 0, 0};
    if (flags == 2 || flags == 3) {
        pes.has_pts = 1;
        pes.pts = ts_read_stamp(b + 9);
        pes.dts = pes.pts;
        if (flags == 3) {
            pes.has_dts = 1;
            pes.dts = ts_read_stamp(b + 14);
        }
    }
    int len = end - 9 - hdl;
    if (len <= 0) {
        return;
    }
    sys_os_mutex_enter(parser->mutex);
    if (parser->cb != NULL) {
        parser->cb(st->buf + 9 + hdl, len, &pes, parser->user);
    }
    sys_os_mutex_leave(parser->mutex);
}

// Drops the PES being gathered on st; it is gathered again from the next
// payload-unit start.
static void ts_drop_pes(TSSTREAM *st)
{
    st->started = 0;
    st->len = 0;
}

static void ts_parse_stream(TSPARSER *parser, TSSTREAM *st, bool start, const uint8_t *p,
                            int len)
{
    if (start) {
        if (st->started && st->len > 0) {
            ts_parse_pes(parser, st); // the next PES begins: the one held is complete
        }
        ts_drop_pes(st);
        if (st->buf == NULL) {
            st->buf = (uint8_t *)malloc(TS_PES_MAX);
            if (st->buf == NULL) {
                LOGF(LOG_ERROR, "no memory for the PES of pid %d", st->pid);
                return;
            }
        }
        st->started = 1;
    } else if (!st->started) {
        return; // the PES began before reception started, or was dropped
    }
    if (st->len + len > TS_PES_MAX) {
        LOGF(LOG_WARN, "packet size(%d) is too big!!!", st->len + len);
        ts_drop_pes(st);
        return;
    }
    memcpy(st->buf + st->len, p, (size_t)len);
    st->len += len;
    if (st->len >= 6) {
        int plen = (st->buf[4] << 8) | st->buf[5];
        if (plen != 0 && st->len >= 6 + plen) {
            // A PES of declared length is complete now: no need to wait
            // for the next one to begin.
            ts_parse_pes(parser, st);
            ts_drop_pes(st);
        }
    }
}

static TSPROGRAM *ts_find_program(TSPARSER *parser, int pmt_pid)
{
    for (TSPROGRAM *pg = parser->programs; pg != NULL; pg = pg->next) {
        if (pg->pmt_pid == pmt_pid) {
            return pg;
        }
    }
    return NULL;
}

static TSPROGRAM *ts_find_numbered(TSPARSER *parser, int number, int pmt_pid)
{
    for (TSPROGRAM *pg = parser->programs; pg != NULL; pg = pg->next) {
        if (pg->pmt_pid == pmt_pid && pg->number == number) {
            return pg;
        }
    }
    return NULL;
}

static TSSTREAM *ts_find_stream(TSPARSER *parser, int pid)
{
    for (TSPROGRAM *pg = parser->programs; pg != NULL; pg = pg->next) {
        for (TSSTREAM *st = pg->streams; st != NULL; st = st->next) {
            if (st->pid == pid) {
                return st;
            }
        }
    }
    return NULL;
}

// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, most significant bit
// first, from all ones; 0 over a whole section with its CRC.
static uint32_t ts_crc32(const uint8_t *data, int len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < len; i++) {
        crc ^= (uint32_t)data[i] << 24;
        for (int b = 0; b < 8; b++) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// Table trouble repeats with every copy of a table (a few a second): the
// 1st, 10th, 100th and every 1000th are logged.
static bool ts_log_due(uint32_t n)
{
    return n == 1 || n == 10 || n == 100 || n % 1000 == 0;
}

// The PAT's program entries (the section is whole and its CRC checked).
static void ts_parse_pat(TSPARSER *parser, const uint8_t *s, int total)
{
    int end = total - 4;
    for (int pos = 8; pos + 4 <= end; pos += 4) {
        int number = (s[pos] << 8) | s[pos + 1];
        int pid = ((s[pos + 2] & 0x1F) << 8) | s[pos + 3];
        if (number == 0 || ts_find_numbered(parser, number, pid) != NULL) {
            continue; // the network PID, or a program already known
        }
        if (parser->n_programs >= TS_MAX_PROGRAMS) {
            LOGF(LOG_WARN, "more than %d programs, pid %d ignored", TS_MAX_PROGRAMS, pid);
            return;
        }
        TSPROGRAM *pg = (TSPROGRAM *)calloc(1, sizeof(TSPROGRAM));
        if (pg == NULL) {
            return;
        }
        pg->number = number;
        pg->pmt_pid = pid;
        pg->pmt.cc = -1;
        if (parser->tail != NULL) {
            parser->tail->next = pg;
        } else {
            parser->programs = pg;
        }
        parser->tail = pg;
        parser->n_programs++;
    }
    parser->pat_read = 1;
}

static void ts_add_stream(TSPARSER *parser, TSPROGRAM *pg, int type, int pid)
{
    if (parser->n_streams >= TS_MAX_STREAMS) {
        LOGF(LOG_WARN, "more than %d streams, pid %d ignored", TS_MAX_STREAMS, pid);
        return;
    }
    TSSTREAM *st = (TSSTREAM *)calloc(1, sizeof(TSSTREAM));
    if (st == NULL) {
        return;
    }
    st->program = pg;
    st->pid = pid;
    st->stream_type = type;
    st->cc = -1;
    sys_os_mutex_enter(parser->mutex);
    st->wanted = parser->want == NULL || parser->want(type, pid, parser->user);
    sys_os_mutex_leave(parser->mutex);
    if (pg->tail != NULL) {
        pg->tail->next = st;
    } else {
        pg->streams = st;
    }
    pg->tail = st;
    parser->n_streams++;
    LOGF(LOG_INFO, "add stream, pid: %d, stream type: %d (%X)", pid, type, type);
}

// The PMT's stream entries (the section is whole and its CRC checked).
static void ts_parse_pmt(TSPARSER *parser, TSPROGRAM *pg, const uint8_t *s, int total)
{
    int end = total - 4;
    int pos = 12 + (((s[10] & 0x0F) << 8) | s[11]);
    while (pos + 5 <= end) {
        int type = s[pos];
        int pid = ((s[pos + 1] & 0x1F) << 8) | s[pos + 2];
        int es_info = ((s[pos + 3] & 0x0F) << 8) | s[pos + 4];
        pos += 5 + es_info;
        if (pos > end) {
            break; // descriptors past the section: the entry is not whole
        }
        if (pid != PID_PAT && pid != PID_NULL && ts_find_stream(parser, pid) == NULL &&
            ts_find_program(parser, pid) == NULL) {
            ts_add_stream(parser, pg, type, pid);
        }
    }
    if (!pg->pmt_read) {
        pg->pmt_read = 1;
        parser->pmts_read++;
    }
}

// A whole section of a PAT (pg null) or of pg's PMT: its table id, syntax
// and CRC are checked before anything of it is used.
static void ts_section_done(TSPARSER *parser, TSPROGRAM *pg, const uint8_t *s, int total)
{
    const char *table = pg == NULL ? "PAT" : "PMT";
    int table_id = pg == NULL ? 0x00 : 0x02;
    if (s[0] != table_id) {
        if (ts_log_due(++parser->psi_bad)) {
            LOGF(LOG_ERROR, "%s table_id=%d", table, s[0]);
        }
        return;
    }
    if (!(s[1] & 0x80) || total < (pg == NULL ? 12 : 16)) {
        if (ts_log_due(++parser->psi_bad)) {
            LOGF(LOG_WARN, "%s section of %d bytes is no table, ignored", table, total);
        }
        return;
    }
    if (ts_crc32(s, total) != 0) {
        if (ts_log_due(++parser->psi_crc)) {
            LOGF(LOG_WARN, "%s section of %d bytes with a wrong CRC-32, ignored (%u so far)", table,
                 total, parser->psi_crc);
        }
        return;
    }
    if (!(s[5] & 0x01)) {
        return; // not yet applicable (current_next 0)
    }
    if (pg == NULL) {
        ts_parse_pat(parser, s, total);
        return;
    }
    // Programs that share a map PID are told apart by their number; a map
    // whose number the PAT does not give goes to the PID's first program.
    TSPROGRAM *own = ts_find_numbered(parser, (s[3] << 8) | s[4], pg->pmt_pid);
    ts_parse_pmt(parser, own != NULL ? own : pg, s, total);
}

// Adds up to len bytes at p to the section being gathered in g; returns
// the bytes taken. A section found whole is handed on and g emptied; one
// whose length cannot be a table's takes the rest of the packet with it.
static int ts_section_add(TSPARSER *parser, TSPROGRAM *pg, TSSECTION *g, int pid,
                          const uint8_t *p, int len)
{
    int used = 0;
    if (g->len < 3) {
        int n = 3 - g->len < len ? 3 - g->len : len;
        memcpy(g->buf + g->len, p, (size_t)n);
        g->len += n;
        used = n;
        if (g->len < 3) {
            return used;
        }
    }
    int sl = ((g->buf[1] & 0x0F) << 8) | g->buf[2];
    if (sl > TS_SECTION_MAX) {
        if (ts_log_due(++parser->psi_bad)) {
            LOGF(LOG_WARN, "pid %d: section length %d over %d, ignored", pid, sl, TS_SECTION_MAX);
        }
        g->len = 0;
        return len;
    }
    int total = 3 + sl;
    int n = total - g->len < len - used ? total - g->len : len - used;
    memcpy(g->buf + g->len, p + used, (size_t)n);
    g->len += n;
    used += n;
    if (g->len == total) {
        g->len = 0;
        ts_section_done(parser, pg, g->buf, total);
    }
    return used;
}

// One packet's payload on a PAT or PMT PID. A section begins where the
// pointer field of a payload-unit start points (the bytes before it end
// the section before), may be followed by more in the same packet, and
// goes on in the next packets of the PID, which must follow on without a
// gap: a section cut by a lost or damaged packet is dropped whole.
static void ts_parse_psi(TSPARSER *parser, TSPROGRAM *pg, int pid, bool start, bool tei,
                         bool discontinuity, int cc, const uint8_t *p, int len)
{
    TSSECTION *g = pg == NULL ? &parser->pat : &pg->pmt;
    if (g->cc >= 0 && !discontinuity && !tei) {
        if (cc == g->cc) {
            return; // a packet sent twice
        }
        if (cc != ((g->cc + 1) & 0x0F) && g->len > 0) {
            if (ts_log_due(++parser->psi_lost)) {
                LOGF(LOG_WARN, "pid %d: continuity %d after %d, table section dropped", pid, cc,
                     g->cc);
            }
            g->len = 0;
        }
    }
    g->cc = cc;
    if (tei) {
        if (g->len > 0) {
            parser->psi_lost++;
        }
        g->len = 0; // what it holds is known to be damaged
        g->cc = -1;
        return;
    }
    int pos = 0;
    if (start) {
        int ptr = p[0];
        if (1 + ptr > len) {
            if (ts_log_due(++parser->psi_bad)) {
                LOGF(LOG_WARN, "pid %d: pointer field %d past the packet", pid, ptr);
            }
            g->len = 0;
            return;
        }
        if (g->len > 0 && ptr > 0) {
            ts_section_add(parser, pg, g, pid, p + 1, ptr); // the end of the section before
        }
        if (g->len > 0) {
            if (ts_log_due(++parser->psi_lost)) {
                LOGF(LOG_WARN, "pid %d: section cut short by the next one, dropped", pid);
            }
            g->len = 0;
        }
        pos = 1 + ptr;
    } else if (g->len == 0) {
        return; // the rest of a section whose start was not seen
    }
    while (pos < len) {
        if (g->len == 0 && (!start || p[pos] == 0xFF)) {
            break; // stuffing: sections begin only where a start says
        }
        pos += ts_section_add(parser, pg, g, pid, p + pos, len - pos);
    }
}

static void ts_parse_packet(TSPARSER *parser, const uint8_t *p)
{
    bool tei = (p[1] & 0x80) != 0;
    bool start = (p[1] & 0x40) != 0;
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    int afc = (p[3] >> 4) & 0x03;
    int cc = p[3] & 0x0F;
    int pos = 4;
    bool discontinuity = false;
    if (afc & 0x02) {
        int afl = p[4];
        if (afl > TS_PKT_LEN - 5) {
            return; // an adaptation field longer than the packet
        }
        discontinuity = afl > 0 && (p[5] & 0x80) != 0;
        pos = 5 + afl;
    }
    if (pid == PID_NULL || !(afc & 0x01)) {
        return; // no payload (the continuity counter does not advance)
    }
    if (tei) {
        uint32_t n = ++parser->tei_count;
        if (n == 1 || n % 1000 == 0) {
            LOGF(LOG_WARN, "transport error indicator: %u", n);
        }
    }
    if (pid == PID_PAT) {
        ts_parse_psi(parser, NULL, pid, start, tei, discontinuity, cc, p + pos, TS_PKT_LEN - pos);
        return;
    }
    TSPROGRAM *pg = ts_find_program(parser, pid);
    if (pg != NULL) {
        ts_parse_psi(parser, pg, pid, start, tei, discontinuity, cc, p + pos, TS_PKT_LEN - pos);
        return;
    }
    TSSTREAM *st = ts_find_stream(parser, pid);
    if (st == NULL || !st->wanted) {
        return;
    }
    const uint8_t *payload = p + pos;
    int len = TS_PKT_LEN - pos;
    if (st->cc >= 0 && !discontinuity) {
        // A packet sent twice on purpose repeats the one before, counter
        // and payload; a new packet with the same counter (an encoder
        // restarted behind a relay) is a gap like any other.
        bool repeated = cc == st->cc && len == st->last_len &&
                        memcmp(payload, st->last, (size_t)len) == 0;
        if (repeated) {
            return;
        }
        if (cc != ((st->cc + 1) & 0x0F) && st->started) {
            parser->cc_gaps++;
            LOGF(LOG_WARN, "pid %d: continuity %d after %d, damaged PES dropped", pid, cc, st->cc);
            ts_drop_pes(st);
        }
    }
    st->cc = cc;
    memcpy(st->last, payload, (size_t)len);
    st->last_len = len;
    if (tei) {
        ts_drop_pes(st); // its payload is known to be damaged
        return;
    }
    ts_parse_stream(parser, st, start, payload, len);
}

void ts_parser_lost(TSPARSER *parser)
{
    if (parser == NULL) {
        return;
    }
    parser->pat.len = 0; // table sections being gathered are damaged too
    for (TSPROGRAM *pg = parser->programs; pg != NULL; pg = pg->next) {
        pg->pmt.len = 0;
        for (TSSTREAM *st = pg->streams; st != NULL; st = st->next) {
            if (st->started) {
                parser->lost_pes++;
            }
            ts_drop_pes(st);
        }
    }
}

bool ts_parser_parse(TSPARSER *parser, const uint8_t *data, int len)
{
    if (parser == NULL || data == NULL || len < 0) {
        return false;
    }
    int pos = 0;
    bool whole = len == 0;
    while (len - pos >= TS_PKT_LEN) {
        if (data[pos] != 0x47) {
            pos++;
            whole = false;
            continue;
        }
        ts_parse_packet(parser, data + pos);
        pos += TS_PKT_LEN;
        whole = pos == len;
    }
    return whole;
}

// This file implements the MPEG-TS demultiplexer: 188-byte packets, the
// PAT and PMT sections each read from its one packet, and PES packets
// gathered per stream and handed on whole.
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
}

bool ts_parser_init(TSPARSER *parser)
{
    if (parser == NULL) {
        return false;
    }
    memset(parser, 0, sizeof(*parser));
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
        log_print(LOG_WARN, "%s, pid %d: PES without its start code dropped (%d bytes)\r\n",
                  "ts_parser_parse_pes", st->pid, n);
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
        log_print(LOG_WARN, "%s, pid %d: PES header not readable, dropped\r\n",
                  "ts_parser_parse_pes", st->pid);
        return;
    }
    int flags = b[7] >> 6;
    int hdl = b[8];
    if (9 + hdl > end || (flags == 2 && hdl < 5) || (flags == 3 && hdl < 10)) {
        parser->bad_pes++;
        log_print(LOG_WARN, "%s, pid %d: PES header length %d past its %d bytes, dropped\r\n",
                  "ts_parser_parse_pes", st->pid, hdl, end);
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
                log_print(LOG_ERROR, "%s, no memory for the PES of pid %d\r\n",
                          "ts_parser_parse_stream", st->pid);
                return;
            }
        }
        st->started = 1;
    } else if (!st->started) {
        return; // the PES began before reception started, or was dropped
    }
    if (st->len + len > TS_PES_MAX) {
        log_print(LOG_WARN, "%s, packet size(%d) is too big!!!\r\n", "ts_parser_parse_stream",
                  st->len + len);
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

// The section that a PSI packet's pointer field points to: its start and
// the bytes of it in this packet, or null when the packet holds none. A
// section must fit in its packet: sections are not reassembled.
static const uint8_t *ts_psi_section(const uint8_t *p, int len, int table_id, int *sec_len,
                                     const char *who)
{
    if (len < 1 || 1 + p[0] + 3 > len) {
        return NULL;
    }
    const uint8_t *s = p + 1 + p[0];
    int avail = len - 1 - p[0];
    if (s[0] == 0xFF) {
        return NULL; // stuffing
    }
    if (s[0] != table_id) {
        log_print(LOG_ERROR, "%s, table_id=%d\r\n", who, s[0]);
        return NULL;
    }
    int sl = ((s[1] & 0x0F) << 8) | s[2];
    if (3 + sl > avail) {
        log_print(LOG_DEBUG, "%s, section of %d bytes does not fit in its packet, ignored\r\n",
                  who, sl);
        return NULL;
    }
    *sec_len = sl;
    return s;
}

static void ts_parse_pat(TSPARSER *parser, const uint8_t *p, int len)
{
    int sl = 0;
    const uint8_t *s = ts_psi_section(p, len, 0x00, &sl, "ts_parser_parse_pmt");
    if (s == NULL || sl < 9 || !(s[5] & 0x01)) {
        return; // too short, or not yet applicable (current_next 0)
    }
    int end = 3 + sl - 4; // the CRC is not checked
    for (int pos = 8; pos + 4 <= end; pos += 4) {
        int number = (s[pos] << 8) | s[pos + 1];
        int pid = ((s[pos + 2] & 0x1F) << 8) | s[pos + 3];
        if (number == 0 || ts_find_program(parser, pid) != NULL) {
            continue; // the network PID, or a program already known
        }
        if (parser->n_programs >= TS_MAX_PROGRAMS) {
            log_print(LOG_WARN, "%s, more than %d programs, pid %d ignored\r\n",
                      "ts_parser_parse_pmt", TS_MAX_PROGRAMS, pid);
            return;
        }
        TSPROGRAM *pg = (TSPROGRAM *)calloc(1, sizeof(TSPROGRAM));
        if (pg == NULL) {
            return;
        }
        pg->pmt_pid = pid;
        if (parser->tail != NULL) {
            parser->tail->next = pg;
        } else {
            parser->programs = pg;
        }
        parser->tail = pg;
        parser->n_programs++;
    }
}

static void ts_add_stream(TSPARSER *parser, TSPROGRAM *pg, int type, int pid)
{
    if (parser->n_streams >= TS_MAX_STREAMS) {
        log_print(LOG_WARN, "%s, more than %d streams, pid %d ignored\r\n", "ts_parser_add_stream",
                  TS_MAX_STREAMS, pid);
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
    log_print(LOG_INFO, "%s, add stream, pid: %d, stream type: %d (%X)\r\n",
              "ts_parser_add_stream", pid, type, type);
}

static void ts_parse_pmt(TSPARSER *parser, TSPROGRAM *pg, const uint8_t *p, int len)
{
    int sl = 0;
    const uint8_t *s = ts_psi_section(p, len, 0x02, &sl, "ts_parser_parse_program_map");
    if (s == NULL || sl < 13 || !(s[5] & 0x01)) {
        return;
    }
    int end = 3 + sl - 4;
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
            log_print(LOG_WARN, "%s, transport error indicator: %u\n", "ts_parser_parse_packet",
                      n);
        }
    }
    if (pid == PID_PAT) {
        if (start && !tei) {
            ts_parse_pat(parser, p + pos, TS_PKT_LEN - pos);
        }
        return;
    }
    TSPROGRAM *pg = ts_find_program(parser, pid);
    if (pg != NULL) {
        if (start && !tei) {
            ts_parse_pmt(parser, pg, p + pos, TS_PKT_LEN - pos);
        }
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
            log_print(LOG_WARN, "%s, pid %d: continuity %d after %d, damaged PES dropped\r\n",
                      "ts_parser_parse_packet", pid, cc, st->cc);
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
    for (TSPROGRAM *pg = parser->programs; pg != NULL; pg = pg->next) {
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

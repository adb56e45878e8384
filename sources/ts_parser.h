// The MPEG-TS demultiplexer: follows the program association and program
// map tables of a transport stream as it arrives and hands every complete
// PES payload of the streams its user wants to one callback.
#ifndef CASTKEEP_SOURCES_TS_PARSER_H
#define CASTKEEP_SOURCES_TS_PARSER_H

#include <stdint.h>

#include "base/sys_os.h"

#define TS_PKT_LEN 188
#define TS_PES_MAX (2 * 1024 * 1024) // largest PES gathered per stream
#define TS_MAX_PROGRAMS 64           // programs kept from the PATs
#define TS_MAX_STREAMS 64            // elementary streams kept from the PMTs
#define TS_SECTION_MAX 1021          // longest section_length of a PAT or PMT

// What the callback learns about one PES besides its payload.
typedef struct {
    int stream_type; // from the PMT (0x1B H.264, 0x24 H.265, 0x10 MPEG-4, 0x0F AAC, ...)
    int pid;         // elementary PID
    int has_pts;     // the PES header carried a PTS
    int has_dts;     // ... and a DTS
    uint64_t pts;    // 33-bit presentation time, 90 kHz; 0 when absent
    uint64_t dts;    // 33-bit decoding time, 90 kHz; the PTS when absent
} TSPES;

// A complete PES payload (the elementary-stream bytes after the PES
// header). data lies in the stream's buffer: the callee may rewrite it in
// place, and it is valid only during the call.
typedef void (*TS_PAYLOAD_CB)(uint8_t *data, int len, const TSPES *pes, void *user);
// Asked once for every stream a PMT registers: true when its PES are to be
// gathered. Streams not wanted get no buffer and are never delivered.
typedef bool (*TS_STREAM_CB)(int stream_type, int pid, void *user);

typedef struct TSPROGRAM TSPROGRAM;

// A PAT or PMT section gathered across the packets of its PID.
typedef struct {
    uint8_t buf[3 + TS_SECTION_MAX]; // table_id, section_length and the section
    int len;                         // bytes held; 0 when no section is being gathered
    int cc;                          // continuity counter of the PID's last packet; -1 none
} TSSECTION;

typedef struct TSSTREAM {
    struct TSSTREAM *next; // next stream of the program
    TSPROGRAM *program;    // owning program
    int pid;               // elementary PID
    int stream_type;       // from the PMT, fixed at registration
    int wanted;            // the user gathers this stream
    int started;           // a payload-unit start was seen and the PES is being gathered
    int cc;                // continuity counter of the last payload packet; -1 none
    uint8_t last[TS_PKT_LEN]; // that packet's payload, to tell a repeated packet
    int last_len;             // from a new one that reuses its counter
    uint8_t *buf;          // PES bytes (TS_PES_MAX), allocated at the first start; owned
    int len;               // bytes held
} TSSTREAM;

struct TSPROGRAM {
    TSPROGRAM *next;   // next program of the PAT
    int number;        // program_number from the PAT
    int pmt_pid;       // PID of this program's map (programs may share one)
    int pmt_read;      // a whole PMT section of this program was read
    TSSECTION pmt;     // the PMT section being gathered on its PID (in the first
                       // program of that PID)
    TSSTREAM *streams; // head of its streams
    TSSTREAM *tail;
};

typedef struct {
    TSPROGRAM *programs; // programs in the order the PATs listed them
    TSPROGRAM *tail;
    int n_programs;
    int n_streams;
    TS_PAYLOAD_CB cb;   // under mutex
    TS_STREAM_CB want;  // under mutex; null gathers every stream
    void *user;         // handed back to both callbacks
    SYS_HANDLE mutex;   // guards the callback fields and every call through them
    uint32_t cc_gaps;   // PES dropped for a continuity gap (for tests and logs)
    uint32_t lost_pes;  // PES dropped for data the transport lost
    uint32_t bad_pes;   // PES dropped for a header that does not fit
    uint32_t tei_count; // packets flagged with a transport error
    TSSECTION pat;      // the PAT section being gathered
    int pat_read;       // a whole PAT section was read
    int pmts_read;      // programs whose PMT was read
    uint32_t psi_crc;   // PAT/PMT sections ignored for a wrong CRC-32
    uint32_t psi_lost;  // PAT/PMT sections cut by a continuity gap or a damaged packet
    uint32_t psi_bad;   // PAT/PMT sections ignored for a length, pointer or table id that does not fit
} TSPARSER;

bool ts_parser_init(TSPARSER *parser);
void ts_parser_set_callback(TSPARSER *parser, TS_PAYLOAD_CB cb, TS_STREAM_CB want, void *user);
// Parses every whole 188-byte packet in data (resynchronising on 0x47);
// true when the data ended exactly at a packet's end (or was empty). Bytes
// that make no whole packet are dropped.
bool ts_parser_parse(TSPARSER *parser, const uint8_t *data, int len);
// The transport lost data (a gap in its own sequence numbers): every PES
// being gathered is damaged and dropped, even where the continuity
// counters happen to follow on (16 packets of a PID lost).
void ts_parser_lost(TSPARSER *parser);
// Forgets every program and stream and what they held: a new connection
// starts clean (a restarted sender may use other PIDs).
void ts_parser_reset(TSPARSER *parser);
// Frees every program, stream and buffer and the mutex; safe twice.
void ts_parser_deinit(TSPARSER *parser);

#endif

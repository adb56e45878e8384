// RTP receive: the header check shared by every depacketizer, and the
// depacketizers that rebuild video frames (H.264, H.265, MPEG-4 Part 2,
// JPEG) and audio access units (AAC, MP4A-LATM, and plain payloads for G.711, G.722,
// G.726 and Opus) from RTP packets.
#ifndef CASTKEEP_RTP_RTP_RX_H
#define CASTKEEP_RTP_RTP_RX_H

#include <stdint.h>

#define RTP_VIDEO_BUF (2u << 20) // reassembly buffer of a video stream
#define RTP_AUDIO_BUF 8192u      // reassembly buffer of an audio stream
#define RTP_BUF_HEADROOM 32      // bytes kept free in front of the data
#define RTP_PS_MAX 252           // largest parameter set captured

// Receives each finished frame; data is valid only during the call.
typedef int (*RTP_FRAME_CB)(uint8_t *data, int len, uint32_t ts, uint16_t seq, void *user);

// Common receive state at the start of every depacketizer.
typedef struct {
    uint8_t marker;        // marker bit of the last accepted packet
    uint8_t loss;          // a sequence gap was seen; cleared when a frame can restart
    uint8_t pt;            // payload type of the first accepted packet, 0 = none yet
    uint8_t pt_set;        // pt is valid
    uint16_t seq;          // sequence number of the last accepted packet
    uint32_t ssrc;         // SSRC of the last accepted packet, 0 = none yet
    uint32_t want_ssrc;    // the only SSRC accepted, when want_ssrc_set
    uint8_t want_ssrc_set; // the session announced its SSRC
    uint8_t seq_set;       // seq holds a packet's number
    uint16_t foreign;      // packets of another SSRC in a row
    uint32_t dropped[2];   // packets dropped: of another SSRC; repeated or late
    uint32_t ts;           // RTP timestamp of the last accepted packet
    uint8_t *payload;      // payload of the last accepted packet (in the caller's buffer)
    uint32_t payload_len;  // its length
    uint8_t *buf;          // reassembly allocation (owned)
    uint8_t *data;         // buf + RTP_BUF_HEADROOM
    uint32_t capacity;     // allocation - RTP_BUF_HEADROOM
    uint32_t len;          // bytes assembled
    RTP_FRAME_CB cb;       // frame output
    void *user;            // handed back to cb
    // Damaged pictures (H.264, H.265): a malformed aggregation packet or a
    // fragmented unit cut by another packet spoils the picture gathered.
    uint8_t fu_open;     // a fragmented unit began and has not ended
    uint8_t spoiled;     // the rest of the picture at spoiled_ts is dropped
    uint32_t spoiled_ts; // RTP time of the damaged picture
    uint8_t damage_seen; // damage_ts is valid
    uint32_t damage_ts;  // RTP time of the last damage (a burst ends after RTP_DAMAGE_QUIET)
    uint32_t damaged;    // pictures dropped as damaged
    uint32_t damage_line_ts; // RTP time of the last damage line written
    uint8_t delivered;   // a picture was handed on (joining mid-unit is no damage before)
    // Sequence gaps, written as totals at most once every gap_every_ms.
    uint32_t gap_every_ms;      // RTP_GAP_LOG_MS unless a test sets less
    uint8_t gap_logged;         // gap_logged_ms is valid
    uint32_t gap_logged_ms;     // monotonic ms of the last gap line
    uint32_t gaps, lost;        // gaps and packets lost since that line
    uint32_t gaps_all;          // gaps since the start
    uint16_t gap_prev, gap_cur; // sequence numbers around the latest gap
} RTPRXI;

// Media time (90 kHz) without damage after which the next damaged picture
// is a new burst and logged again.
#define RTP_DAMAGE_QUIET (10u * 90000u)
// Within a burst that does not end, a line with the count at most this
// often (90 kHz media time).
#define RTP_DAMAGE_LINE_EVERY (60u * 90000u)
// Sequence gaps are written as one line of totals at most this often.
#define RTP_GAP_LOG_MS 60000u

typedef struct {
    RTPRXI rxi;
    uint8_t sps[4 + RTP_PS_MAX]; // captured SPS with its start code
    int sps_len;                 // 0 = none
    uint8_t pps[4 + RTP_PS_MAX];
    int pps_len;
} H264RXI;

typedef struct {
    RTPRXI rxi;
    uint8_t donl; // DONL/DOND fields present (sprop-max-don-diff > 0)
    uint8_t vps[4 + RTP_PS_MAX];
    int vps_len;
    uint8_t sps[4 + RTP_PS_MAX];
    int sps_len;
    uint8_t pps[4 + RTP_PS_MAX];
    int pps_len;
} H265RXI;

typedef struct {
    RTPRXI rxi;
    uint32_t config_len; // configuration bytes at the start of the data area
} MPEG4RXI;

typedef struct {
    RTPRXI rxi;
    uint32_t width, height; // picture size from the session description, 0 = none
    uint8_t tables[128];    // last quantisation tables received in band
    int tables_len;         // 0 = none yet
    uint8_t frame_ok;       // the frame being assembled began with offset 0
    uint32_t next_offset;   // fragment offset expected next
} MJPEGRXI;

typedef struct {
    RTPRXI rxi;
    int sizelength, indexlength, indexdeltalength; // AU header field widths (bits)
    int frag_size; // declared size of the unit being joined, 0 = none
} AACRXI;

typedef struct {
    RTPRXI rxi;
    uint8_t frame_per_packet; // deliver every packet on its own
} PCMRXI;

typedef struct {
    RTPRXI rxi;
    uint8_t configured; // the StreamMuxConfig was read and is supported
    uint8_t skip;       // an element lost a piece: drop up to its marker packet
    uint32_t frame_len; // samples per frame (1024, or 960)
    int rate, channels; // from the AudioSpecificConfig
} LATMRXI;

// Packets of another SSRC in a row after which a source that did not
// announce its SSRC is taken to have restarted with a new one.
#define RTP_SSRC_SWITCH 50

// Checks the RTP header and records the packet; false when it is dropped:
// a bad header, another payload type, another SSRC than the announced (or
// the first seen) one, or a sequence number already seen or just behind
// the last (a repeated or late packet).
bool rtp_data_rx(RTPRXI *rxi, uint8_t *packet, int len);

bool h264_rxi_init(H264RXI *r, RTP_FRAME_CB cb, void *user);
void h264_rxi_deinit(H264RXI *r);
int h264_rtp_rx(H264RXI *r, uint8_t *packet, int len);
bool h265_rxi_init(H265RXI *r, RTP_FRAME_CB cb, void *user);
void h265_rxi_deinit(H265RXI *r);
int h265_rtp_rx(H265RXI *r, uint8_t *packet, int len);
bool mpeg4_rxi_init(MPEG4RXI *r, RTP_FRAME_CB cb, void *user);
void mpeg4_rxi_deinit(MPEG4RXI *r);
int mpeg4_rtp_rx(MPEG4RXI *r, uint8_t *packet, int len);
// Copies the stream configuration in front of every frame.
bool mpeg4_set_config(MPEG4RXI *r, const uint8_t *config, int len);
bool mjpeg_rxi_init(MJPEGRXI *r, RTP_FRAME_CB cb, void *user);
void mjpeg_rxi_deinit(MJPEGRXI *r);
int mjpeg_rtp_rx(MJPEGRXI *r, uint8_t *packet, int len);
void mjpeg_make_tables(int q, uint8_t tables[128]);
int mjpeg_make_headers(uint8_t *out, int type, int width, int height, const uint8_t *tables,
                       int tables_len, int dri);
bool aac_rxi_init(AACRXI *r, RTP_FRAME_CB cb, void *user);
void aac_rxi_deinit(AACRXI *r);
int aac_rtp_rx(AACRXI *r, uint8_t *packet, int len);
// MP4A-LATM with its configuration out of band (cpresent=0).
bool latm_rxi_init(LATMRXI *r, RTP_FRAME_CB cb, void *user);
void latm_rxi_deinit(LATMRXI *r);
// Reads the StreamMuxConfig (the fmtp "config" bytes): one program and
// layer, frame length type 0, an AAC-family AudioSpecificConfig. Writes
// that config byte-aligned to asc and returns its length, or -1 (with a
// WARN line) when the stream cannot be taken; packets are taken only after
// a successful call.
int latm_parse_config(LATMRXI *r, const uint8_t *cfg, int len, uint8_t *asc, int asc_size);
int latm_rtp_rx(LATMRXI *r, uint8_t *packet, int len);
bool pcm_rxi_init(PCMRXI *r, RTP_FRAME_CB cb, void *user);
void pcm_rxi_deinit(PCMRXI *r);
int pcm_rtp_rx(PCMRXI *r, uint8_t *packet, int len);
// Decodes hexadecimal text into a new heap block (caller frees); null for
// invalid text.
uint8_t *hex_str_to_bin(const char *text, int *out_len);

#endif

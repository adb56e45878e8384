// Helpers shared by the depacketizer files; not part of the module's API.
#ifndef CASTKEEP_RTP_RTP_RX_INT_H
#define CASTKEEP_RTP_RTP_RX_INT_H

#include "rtp/rtp_rx.h"

bool rtp_rxi_init(RTPRXI *r, uint32_t size, RTP_FRAME_CB cb, void *user);
void rtp_rxi_deinit(RTPRXI *r);
// Calls the callback with the assembled frame (when any) and empties it.
void rtp_deliver(RTPRXI *r);
// Video: units held under another RTP timestamp than the packet just
// accepted belong to a finished access unit; delivers them with their own
// time (unless a loss has spoiled them) before the packet is taken.
void rtp_deliver_before(RTPRXI *r, uint32_t held_ts);
// Appends n bytes, with a 4-byte start code first when asked; false (and
// nothing appended) when they do not fit.
// Video: the picture being gathered is damaged. It is dropped with the
// rest of its packets (same RTP time, up to its marker); one WARN line per
// burst of damage, naming what was wrong.
void rtp_picture_damaged(RTPRXI *r, const char *name, const char *why);
// Video: true when the packet just accepted belongs to a picture dropped
// as damaged (and is to be ignored).
bool rtp_picture_spoiled(RTPRXI *r);
bool rtp_append(RTPRXI *r, const uint8_t *p, uint32_t n, bool start_code);

#endif

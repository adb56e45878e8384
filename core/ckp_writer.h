// The recording core's own view of a stream's writer, shared by its files
// (ckp_file.cpp: files opened, switched and closed; ckp_record.cpp: frames
// into the file; ckp_audio.cpp: sound re-encoded or kept for the file
// before a switch). Not for other callers: they use core/rua.h.
#ifndef CASTKEEP_CORE_CKP_WRITER_H
#define CASTKEEP_CORE_CKP_WRITER_H

#include <stdint.h>

#include "core/rua.h"

// Whether a file is open, and what its writer says between frames (all
// zero when none is open).
bool ckp_has_writer(const RUA *rua);
MEDIA_WRITER_STATE ckp_writer_state(const RUA *rua);
// Closes the writer of f (on the finisher thread for a writer whose close
// rewrites the file; fragment_ms as ckp_finish_file) and empties f.
void ckp_writer_close(MEDIA_FILE *f, const char *path, int fragment_ms);
// The container's name for the log ("AVI", "MP4", "MPEG-TS").
const char *ckp_writer_name(const RUA *rua);

// The samples a holding writer took since its last flush are counted in
// the status file (held true: their writes held) or dropped.
void ckp_count_held(RUA *rua, bool held);
// A writer that failed: a new file now, or once the back-off allows.
void ckp_switch_failed(RUA *rua);

// One audio frame into the file (received, or AAC from the encoder), the
// limits checked after it; <0 when it was not written.
int ckp_write_audio(RUA *rua, uint8_t *data, int len, uint32_t ts);
// Sound stamped with the time it was taken goes to the file before the
// switch while it was taken before the switch; true when it went there.
bool ckp_drain_audio(RUA *rua, uint8_t *data, int len, uint32_t ts);
// The rate of the stamps of sound stamped with the time it was taken
// (get_clock_ts), 0 when the sound's stamps are the source's own.
int ckp_taken_audio_rate(RUA *rua);

#endif

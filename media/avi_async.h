// The AVI writer's second thread: it writes gathered chunks to the file,
// in the order handed over, while the caller reads and parses the next
// block of its input.
#ifndef CASTKEEP_MEDIA_AVI_ASYNC_H
#define CASTKEEP_MEDIA_AVI_ASYNC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#define AVI_ASYNC_BYTES_MAX (64u << 10) // bytes one hand-over copies

typedef struct AVI_ASYNC AVI_ASYNC;

// Writes the pieces at fd's position; a partial write goes on where it
// stopped. Changes iov. 0, or -1 when a write failed.
int avi_writev_fd(int fd, struct iovec *iov, int n);
// Appends a piece to the n pieces of iov (room for one more is the
// caller's), as part of the last one when it starts where that one ends.
void avi_iov_add(struct iovec *iov, int *n, const void *p, size_t len);

// Starts the thread, writing at fd's position; NULL when it cannot be
// started (the caller then writes itself).
AVI_ASYNC *avi_async_start(int fd);
// Hands over n pieces (at most AVI_SG_MAX), in file order. Pieces within
// one of the keeps blocks keep[i] .. keep[i] + keep_len are written from
// there: the caller leaves that memory unchanged until its next hand-over
// (or wait) has returned. Other pieces are copied and may change at once.
// Waits while the previous hand-over is still being written. 0; 1, nothing
// taken, when the pieces to copy come to more than AVI_ASYNC_BYTES_MAX (the
// caller waits and writes them itself); -1 when an earlier write failed.
int avi_async_post(AVI_ASYNC *a, const struct iovec *iov, int n, const uint8_t *const *keep,
                   int keeps, size_t keep_len);
// Waits until everything handed over is written; 0, or -1 when a write
// failed.
int avi_async_wait(AVI_ASYNC *a);
// Waits, ends the thread and frees a (NULL is fine); 0, or -1 when a write
// failed.
int avi_async_stop(AVI_ASYNC *a);

#endif

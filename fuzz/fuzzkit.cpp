/*
 * Turns one fuzz input into what the targets consume: numbers and strings cut from its front, a
 * file on disk, or bytes arriving on a socket. The reader moves its pointer and its remaining
 * count together, so neither passes the end. Pools and the temporary directory are made on first
 * use and kept for later inputs. Failures to create the socket pair or the file abort the process.
 */
#include "fuzz/fuzzkit.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/sys_buf.h"
#include "http/http_msg.h"

void fk_init_pools(void)
{
    static bool done = false;
    if (!done) {
        sys_buf_init(16);
        http_msg_buf_init(16);
        done = true;
    }
}

uint8_t FkReader::u8()
{
    if (left == 0) {
        return 0;
    }
    left--;
    return *p++;
}

uint16_t FkReader::u16()
{
    // Read in its own statement because the order of two calls inside one expression is not fixed.
    // Bytes 01 02 give 258.
    uint16_t hi = u8();
    return (uint16_t)(hi << 8 | u8());
}

std::string FkReader::take(size_t n)
{
    n = n < left ? n : left;
    std::string s((const char *)p, n);
    p += n;
    left -= n;
    return s;
}

std::string FkReader::rest()
{
    return take(left);
}

FkPeer::FkPeer()
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) {
        abort();
    }
    int big = 1 << 20;
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    fcntl(fd[1], F_SETFL, O_NONBLOCK);
}

FkPeer::~FkPeer()
{
    close(fd[0]);
    if (fd[1] >= 0) {
        close(fd[1]);
    }
}

void FkPeer::send(const std::string &bytes)
{
    if (fd[1] >= 0 && !bytes.empty()) {
        ssize_t n = write(fd[1], bytes.data(), bytes.size());
        (void)n; // a full socket drops the rest: the reader sees a short stream
    }
}

void FkPeer::hang_up()
{
    if (fd[1] >= 0) {
        close(fd[1]);
        // Turns later sends and hang-ups into no-ops and keeps the destructor from closing the
        // number again.
        fd[1] = -1;
    }
}

std::string fk_write_file(const uint8_t *data, size_t size, const char *ext)
{
    static std::string dir;
    if (dir.empty()) {
        // tmpfs where there is one: riffmend syncs what it writes.
        char tmpl[] = "/dev/shm/ckfuzzXXXXXX";
        if (access("/dev/shm", W_OK) != 0) {
            strcpy(tmpl, "/tmp/ckfuzzXXXXXX");
        }
        if (mkdtemp(tmpl) == NULL) {
            abort();
        }
        dir = tmpl;
    }
    // The name is the same for each input with this extension, so a new input replaces the last.
    std::string path = dir + "/input." + ext;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        abort();
    }
    return path;
}

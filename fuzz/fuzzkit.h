// Helpers shared by the fuzz targets: the pools every parser takes its
// records from, a byte reader over the fuzz input, and a socket pair that
// plays a peer sending the input in pieces.
#ifndef CASTKEEP_FUZZ_FUZZKIT_H
#define CASTKEEP_FUZZ_FUZZKIT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Sets up the message and line-record pools once per process.
void fk_init_pools(void);

// Reads the fuzz input front to back; past its end every read gives 0.
struct FkReader {
    const uint8_t *p;
    size_t left;
    uint8_t u8();
    uint16_t u16();
    // Up to n bytes (fewer at the end of the input).
    std::string take(size_t n);
    std::string rest();
};

// A connected socket pair: the test reads from fd[0], the peer writes to
// fd[1]. Non-blocking on the peer side, so a full socket never hangs.
struct FkPeer {
    int fd[2];
    FkPeer();
    ~FkPeer();
    void send(const std::string &bytes);
    void hang_up();
};

// Writes the input to a file of its own; returns its path.
std::string fk_write_file(const uint8_t *data, size_t size, const char *ext);

#endif

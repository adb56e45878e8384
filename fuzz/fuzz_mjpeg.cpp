// The Motion-JPEG source's receive step: the response header, chunked
// transfer coding, multipart boundaries and part headers, as a camera
// sends them in pieces over a connection.
#include <string.h>

#include "fuzz/fuzzkit.h"
#include "sources/mjpeg_client.h"

static int on_picture(uint8_t *data, int len, int64_t stamp, void *user)
{
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        sum += data[i]; // every byte handed out must be readable
    }
    (void)sum;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fk_init_pools();
    FkReader in{data, size};
    uint16_t piece = in.u16() % 8192 + 1;
    bool creds = in.u8() & 1;
    std::string body = in.rest();
    // Byte by byte for short inputs; long ones in at most 512 pieces, each
    // a send and a receive, so that an input costs milliseconds, not
    // seconds.
    if (piece < body.size() / 512 + 1)
        piece = (uint16_t)(body.size() / 512 + 1);
    static CMjpegClient c;
    mjpeg_init(&c);
    const SRC_HOOKS hooks = {NULL, on_picture, NULL, NULL};
    src_hooks_set(&c.hooks, &hooks);
    if (creds) {
        strcpy(c.user, "admin");
        strcpy(c.pass, "secret");
        http_cln_auth_set(&c.req, c.user, c.pass);
    }
    strcpy(c.req.host, "127.0.0.1");
    strcpy(c.req.url, "/cam.mjpg");
    FkPeer peer;
    c.req.cfd = peer.fd[0];
    size_t at = 0;
    for (int steps = 0; steps < 20000; steps++) {
        if (at < body.size()) {
            peer.send(body.substr(at, piece));
            at += piece;
        } else {
            peer.hang_up();
        }
        int r = mjpeg_rx(&c);
        if (r < 0 || r > 1) {
            break;
        }
    }
    c.req.cfd = -1; // the pair closes its own sockets
    http_cln_free_req(&c.req);
    mjpeg_destroy(&c);
    return 0;
}

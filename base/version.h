// The program's name and version, as peers are told them.
#ifndef CASTKEEP_BASE_VERSION_H
#define CASTKEEP_BASE_VERSION_H

// The User-Agent of every request castkeep sends (RTSP, RTSP over HTTP,
// Motion-JPEG over HTTP).
#define CKP_USER_AGENT "corvelsoft rtsp client"

#endif

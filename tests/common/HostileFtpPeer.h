// A small FTP server in Debian's python3 that misbehaves on purpose, for the clients' limits: it signs
// anyone in, answers the folder commands, and serves every listing, download and upload in one chosen
// way (drip a byte every half second, flood without end, or stall). It listens on 127.0.0.1 only, starts
// with the object and is killed by its own process id when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/Files.h"

extern char** environ;

namespace kwtest {

// How the data connection of a listing, a download or an upload behaves.
enum class THostileFtp {
  Drip,        // 2 bytes a second of listing lines, for ever
  DripDownload,  // listings hold one undo-file name, a download drips 2 bytes a second
  Trickle,     // about 1 KB a second of listing lines, for ever
  FloodLines,  // short listing lines as fast as the client takes them
  FloodBytes,  // one endless line
  Stall,       // the data connection opens and nothing moves
  StallUpload, // listings are empty, an upload is never read
  Mute,        // the server greets and then answers no command
};

inline const char* HostileFtpMode(THostileFtp M) {
  switch (M) {
    case THostileFtp::Drip: return "drip";
    case THostileFtp::DripDownload: return "drip-download";
    case THostileFtp::Trickle: return "trickle";
    case THostileFtp::FloodLines: return "flood-lines";
    case THostileFtp::FloodBytes: return "flood-bytes";
    case THostileFtp::Stall: return "stall";
    case THostileFtp::StallUpload: return "stall-upload";
    case THostileFtp::Mute: return "mute";
  }
  return "";
}

inline const char* kHostileFtpScript = R"PY(import socket, sys, threading, time
mode = sys.argv[1]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(16)
print(srv.getsockname()[1], flush=True)

def line(i, names):
    name = '(2024 01 01) (00 00 00) (%08d).undo' % i
    return ((name if names else 'type=file;size=1; ' + name) + '\r\n').encode()

def serve_data(d, cmd):
    if cmd == 'STOR':
        if mode in ('stall', 'stall-upload'):
            time.sleep(3600)
        while d.recv(65536):
            pass
        return
    names = cmd == 'NLST'
    if mode == 'stall-upload' or (mode == 'drip-download' and cmd != 'RETR'):
        if mode == 'drip-download':
            d.sendall(line(0, names))
        return
    if mode in ('drip', 'drip-download'):
        i = 0
        while True:
            for b in line(i, names):
                d.sendall(bytes([b]))
                time.sleep(0.5)
            i += 1
    elif mode == 'trickle':
        i = 0
        while True:
            d.sendall(line(i, names) * 2)
            time.sleep(0.1)
            i += 1
    elif mode == 'flood-lines':
        i = 0
        while True:
            d.sendall(b''.join(line(i + k, names) for k in range(1000)))
            i += 1000
    elif mode == 'flood-bytes':
        block = b'x' * 65536
        d.sendall(b'type=file;size=1; ')
        while True:
            d.sendall(block)
    else:
        time.sleep(3600)

def session(c):
    f = c.makefile('rb')
    def say(t):
        c.sendall((t + '\r\n').encode())
    say('220 hostile peer')
    pasv = None
    try:
        while True:
            raw = f.readline()
            if not raw:
                return
            if mode == 'mute':
                continue
            cmd, _, arg = raw.decode('latin-1').strip().partition(' ')
            cmd = cmd.upper()
            if cmd == 'USER':
                say('331 password please')
            elif cmd == 'PASS':
                say('230 signed in')
            elif cmd == 'PWD':
                say('257 "/"')
            elif cmd in ('CWD', 'TYPE', 'MKD', 'DELE', 'RNFR', 'RNTO'):
                say('250 fine' if cmd != 'RNFR' else '350 go on')
            elif cmd in ('EPSV', 'PASV'):
                pasv = socket.socket()
                pasv.bind(('127.0.0.1', 0))
                pasv.listen(1)
                port = pasv.getsockname()[1]
                if cmd == 'EPSV':
                    say('229 Entering Extended Passive Mode (|||%d|)' % port)
                else:
                    say('227 Entering Passive Mode (127,0,0,1,%d,%d)' % (port >> 8, port & 255))
            elif cmd in ('MLSD', 'LIST', 'NLST', 'RETR', 'STOR'):
                if pasv is None:
                    say('425 no data connection')
                    continue
                say('150 here it comes')
                d, _ = pasv.accept()
                pasv.close()
                pasv = None
                try:
                    serve_data(d, cmd)
                except OSError:
                    pass
                d.close()
                say('226 done')
            elif cmd == 'SIZE':
                say('213 100000')
            elif cmd == 'QUIT':
                say('221 bye')
                return
            else:
                say('502 not here')
    except OSError:
        pass
    finally:
        c.close()

while True:
    c, _ = srv.accept()
    threading.Thread(target=session, args=(c,), daemon=True).start()
)PY";

class THostileFtpPeer {
public:
  explicit THostileFtpPeer(THostileFtp Mode) {
    const std::filesystem::path script = FDir.Path() / "peer.py";
    std::ofstream(script) << kHostileFtpScript;
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, fds[1], 1);
    posix_spawn_file_actions_addclose(&a, fds[0]);
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), HostileFtpMode(Mode)};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, argv[0], &a, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&a);
    close(fds[1]);
    char text[32] = {};
    size_t n = 0;
    while (FPid > 0 && n < sizeof text - 1 && read(fds[0], text + n, 1) == 1 && text[n] != '\n') ++n;
    close(fds[0]);
    FPort = std::atoi(text);
  }
  ~THostileFtpPeer() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  THostileFtpPeer(const THostileFtpPeer&) = delete;
  THostileFtpPeer& operator=(const THostileFtpPeer&) = delete;

  bool Running() const { return FPort > 0; }
  int Port() const { return FPort; }
  std::string Address(const std::string& Path = "/") const {
    return "ftp://peer:secret@127.0.0.1:" + std::to_string(FPort) + Path;
  }

private:
  TempDir FDir{"kw-hostile-ftp"};
  pid_t FPid = -1;
  int FPort = 0;
};

}  // namespace kwtest

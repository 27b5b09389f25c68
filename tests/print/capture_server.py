#!/usr/bin/env python3
"""Stands for a network printer's raw port (socket://): every connection's bytes go to a file of
their own, capture/<n>.bin, written once the connection closes. Listens on 127.0.0.1 only and
writes the chosen port to the given file."""
import os
import socket
import sys
import threading


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    counter = [0]
    lock = threading.Lock()

    def serve(conn):
        chunks = []
        conn.settimeout(120)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                chunks.append(data)
        except OSError:
            pass
        finally:
            conn.close()
        with lock:
            counter[0] += 1
            name = os.path.join(folder, "%d.bin" % counter[0])
        with open(name + ".tmp", "wb") as f:
            f.write(b"".join(chunks))
        os.rename(name + ".tmp", name)

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()

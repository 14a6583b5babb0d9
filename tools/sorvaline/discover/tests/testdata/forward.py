# Plain TCP forwarding on loopback: LISTEN:TARGET pairs, e.g. 993:41234.
# Lets the login probe reach a test server on the standard IMAP ports.
# Each forwarded connection comes from a loopback address of its own, so a
# server's penalty for one failed login never slows the next case.
#   forward.py READY LISTEN:TARGET...
import socket, sys, threading

def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

lock = threading.Lock()
counter = [1]

def source():
    with lock:
        counter[0] = counter[0] % 250 + 1
        return "127.0.0.%d" % (counter[0] + 1)

def serve(listener, target):
    while True:
        client, _ = listener.accept()
        try:
            upstream = socket.create_connection(("127.0.0.1", target), source_address=(source(), 0))
        except OSError:
            client.close()
            continue
        threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()

threads = []
for pair in sys.argv[2:]:
    listen, target = (int(x) for x in pair.split(":"))
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", listen))
    s.listen(16)
    t = threading.Thread(target=serve, args=(s, target), daemon=True)
    t.start()
    threads.append(t)
open(sys.argv[1], "w").close()
for t in threads:
    t.join()

#!/usr/bin/python3
# memory-client: the viewers of bench/memory. Opens STALLED connections that never read and
# SLOW ones that read at rates spread between a twentieth and a quarter of the stream's, all
# in one burst to 127.0.0.1:PORT, and watches until the server has ended every one of them
# or SECONDS have passed. Every SAMPLE seconds a row: the connections still open, how the
# others ended (a reset, or an orderly close), the server's resident memory, and what the
# server's sockets hold in the kernel (their Send-Q, orphans in FIN-WAIT-1 included). At
# the end key=value lines for the script.
import argparse
import socket
import struct
import subprocess
import time

TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def server_memory(pid):
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm


def kernel_side(port):
    """Bytes the server's sockets hold unacknowledged, and how many are orphans in FIN-WAIT-1."""
    out = subprocess.run(["ss", "-tanH", "state", "all", f"sport = :{port}"], capture_output=True,
                         text=True).stdout
    queued = fin_wait = 0
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 3 or fields[0] == "LISTEN":
            continue
        queued += int(fields[2])
        fin_wait += fields[0] == "FIN-WAIT-1"
    return queued, fin_wait


def tcp_state(sock):
    return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--stalled", type=int, default=500)
    p.add_argument("--slow", type=int, default=500)
    p.add_argument("--rate", type=float, default=1e6)
    p.add_argument("--seconds", type=float, default=100)
    p.add_argument("--sample", type=float, default=5)
    o = p.parse_args()

    stalled, slow = [], []
    for i in range(o.stalled + o.slow):
        s = socket.create_connection(("127.0.0.1", o.port))
        s.setblocking(False)
        stalls = (i % 2 == 0 and len(stalled) < o.stalled) or len(slow) >= o.slow
        (stalled if stalls else slow).append(s)
    start = time.monotonic()
    # Slow reader i reads at a share of the stream between 1/20 and 1/4, a token bucket each.
    share = {s: 0.05 + 0.20 * i / max(1, len(slow) - 1) for i, s in enumerate(slow)}
    tokens = {s: 0.0 for s in slow}
    received = {s: 0 for s in slow}
    ended = {}  # socket -> "reset" or "orderly"
    peak_rss = peak_queued = peak_fin_wait = 0
    last_tick = start
    next_sample = start
    all_gone_at = None
    print(f"{'time_s':>6} {'stalled':>8} {'slow':>6} {'reset':>6} {'orderly':>8} {'rss_MiB':>8} "
          f"{'kernel_MiB':>10} {'fin_wait1':>9}", flush=True)

    while True:
        now = time.monotonic()
        elapsed = now - start
        step = now - last_tick
        last_tick = now
        for s in slow:
            if s in ended:
                continue
            tokens[s] = min(tokens[s] + o.rate / 8 * share[s] * step, 65536)
            while tokens[s] >= 1:
                try:
                    data = s.recv(int(tokens[s]))
                except BlockingIOError:
                    break
                except ConnectionResetError:
                    ended[s] = "reset"
                    break
                if not data:
                    ended[s] = "orderly"
                    break
                tokens[s] -= len(data)
                received[s] += len(data)
        for s in stalled:
            if s not in ended:
                state = tcp_state(s)
                if state == TCP_CLOSE:
                    ended[s] = "reset"
                elif state == TCP_CLOSE_WAIT:
                    ended[s] = "orderly"
        gone = len(ended) == len(stalled) + len(slow)
        if now >= next_sample or gone or elapsed >= o.seconds:
            rss, hwm = server_memory(o.server_pid)
            queued, fin_wait = kernel_side(o.port)
            peak_rss = max(peak_rss, hwm)
            peak_queued = max(peak_queued, queued)
            peak_fin_wait = max(peak_fin_wait, fin_wait)
            if gone and all_gone_at is None:
                all_gone_at = elapsed
            if now >= next_sample or gone:
                resets = sum(1 for v in ended.values() if v == "reset")
                print(f"{elapsed:6.0f} {sum(s not in ended for s in stalled):8d} "
                      f"{sum(s not in ended for s in slow):6d} {resets:6d} {len(ended) - resets:8d} "
                      f"{rss / 1024:8.1f} {queued / 2**20:10.1f} {fin_wait:9d}", flush=True)
                next_sample += o.sample
        if gone or elapsed >= o.seconds:
            break
        time.sleep(0.02)

    # What the server's side still holds in the kernel at the end.
    queued_after, fin_wait_after = kernel_side(o.port)
    kinds = list(ended.values())
    print(f"peak_rss_kb={peak_rss}")
    print(f"peak_kernel_bytes={peak_queued}")
    print(f"peak_fin_wait1={peak_fin_wait}")
    print(f"kernel_bytes_after={queued_after}")
    print(f"fin_wait1_after={fin_wait_after}")
    print(f"ended_reset={kinds.count('reset')}")
    print(f"ended_orderly={kinds.count('orderly')}")
    print(f"still_open={len(stalled) + len(slow) - len(ended)}")
    print(f"all_gone_s={-1 if all_gone_at is None else round(all_gone_at, 1)}")
    for s in stalled + slow:
        s.close()


if __name__ == "__main__":
    main()

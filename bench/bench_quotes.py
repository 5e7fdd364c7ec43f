"""Quote feed throughput: records received through TSRQuote.Describe beside a
plain pyzmq SUB loop doing the same filtering, on the same messages, in the
same run.

    unshare --pid --net --fork --mount-proc bash -c 'ip link set lo up && python bench/bench_quotes.py'

For each run a pyzmq publisher on the Simulator broker's quote port waits for
the subscription, queues a burst of quote messages (no high-water mark, so
nothing is dropped) and reports when all are queued; only then does the
receiver start its clock and read them all. So the figure is the receiver's
own rate, not the publisher's. Needs pyzmq and free loopback ports 17788 and
18788 (hence the private network namespace).
"""

import argparse
import os
import subprocess
import sys
import time

import zmq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from peers.process import named_process  # noqa: E402
from peers.udp import UdpPeer  # noqa: E402

PORT = 17788  # Simulator

PUBLISHER = f"""
import sys, zmq
count, products = int(sys.argv[1]), sys.argv[2].split(",")
ctx = zmq.Context()
pub = ctx.socket(zmq.XPUB)
pub.setsockopt(zmq.SNDHWM, 0)
pub.setsockopt(zmq.LINGER, 0)
pub.bind("tcp://127.0.0.1:{PORT}")
pub.recv()  # the subscription
messages = [[b"match", f"match,{{p}},20240102,090001,17000.0,3,16999.0,17001.0,12345".encode()] for p in products]
for i in range(count):
    pub.send_multipart(messages[i % len(messages)])
print("queued", flush=True)
sys.stdin.read()
"""


class Burst:
    """One publisher process holding `count` queued messages."""

    def __init__(self, count, products):
        self.proc = subprocess.Popen([sys.executable, "-c", PUBLISHER, str(count), ",".join(products)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def wait_queued(self):
        assert self.proc.stdout.readline() == "queued\n"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run_describe(module, count, products, wanted, expected):
    quote = module.TSRQuote()
    burst = Burst(count, products)
    feed = quote.Describe("Simulator", "match", ",".join(wanted))
    next(feed)  # the first record: snapshot skipped, connected
    burst.wait_queued()
    n = 1
    start = time.perf_counter()
    for record in feed:
        n += 1
        if n == expected:
            break
    elapsed = time.perf_counter() - start
    feed.close()
    burst.close()
    return (expected - 1) / elapsed


def run_pyzmq(count, products, wanted, expected):
    burst = Burst(count, products)
    ctx = zmq.Context()
    sock = ctx.socket(zmq.SUB)
    sock.connect(f"tcp://127.0.0.1:{PORT}")
    sock.setsockopt_string(zmq.SUBSCRIBE, "match")
    wanted = list(wanted)
    n = 0

    while n < 1:  # the first record
        topic, payload = sock.recv_multipart()
        data = payload.decode("utf-8").split(",")
        if data[1] in wanted and len(data) > 2:
            n += 1
    burst.wait_queued()
    start = time.perf_counter()
    while n < expected:
        topic, payload = sock.recv_multipart()
        data = payload.decode("utf-8").split(",")
        if data[1] in wanted and len(data) > 2:
            n += 1
    elapsed = time.perf_counter() - start
    sock.close(linger=0)
    ctx.term()
    burst.close()
    return (expected - 1) / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, default=500_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    from quorvaninfo.Tessaro import TSRQuote as module

    products = [f"TXF{i:02d}" for i in range(10)]
    cases = [("1 of 10 products wanted", products[:1]), ("all 10 products wanted", products)]
    with named_process("Tessaro.exe"), UdpPeer(PORT + 1000) as last:
        print(f"{args.messages:,} messages per run, best of {args.rounds}")
        print(f"{'case':<26}{'Describe rec/s':>16}{'pyzmq rec/s':>14}{'ratio':>8}")
        for name, wanted in cases:
            expected = args.messages * len(wanted) // len(products)
            ours = ref = 0.0
            for _ in range(args.rounds):
                for _ in wanted:
                    last.answer("")  # no last quotes: the snapshot hands out nothing
                ours = max(ours, run_describe(module, args.messages, products, wanted, expected))
                ref = max(ref, run_pyzmq(args.messages, products, wanted, expected))
            print(f"{name:<26}{ours:>16,.0f}{ref:>14,.0f}{ours / ref:>7.2f}x")


if __name__ == "__main__":
    main()

"""The memory of the client's processes as if nothing else ran on the machine.

PSS divides a shared page among every process that maps it, so the client's
PSS falls whenever another WebKit program runs beside it. Here a page counts
once for the client, divided among the client's own processes that map it:
the figure no longer depends on what else runs (pages the client shares with
the rest of the system, libc say, count whole, so it is a little higher than
the PSS of a machine running the client alone). It also says which files
and memory the client's pages belong to.

Usage: python3 client_memory.py PID...   (as root or the processes' user)
"""
import array
import collections
import sys

PAGE = 4096


def resident_pages(pid):
    """(page frame, mapping name) of every resident page of `pid`."""
    pages = []
    with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        start = end = 0
        name = ""
        for line in smaps:
            fields = line.split()
            if ":" not in fields[0]:  # a mapping's first line: range, perms, offset, dev, inode, name
                low, high = fields[0].split("-")
                start, end = int(low, 16), int(high, 16)
                name = fields[5].rsplit("/", 1)[-1] if len(fields) > 5 else "[anon]"
            elif fields[0] == "Rss:" and int(fields[1]) > 0:
                pagemap.seek(start // PAGE * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((end - start) // PAGE * 8))
                pages.extend((e & ((1 << 55) - 1), name) for e in entries if e >> 63)
    return pages


def main():
    pids = [int(p) for p in sys.argv[1:]]
    pages = {pid: resident_pages(pid) for pid in pids}
    sharers = collections.Counter()
    for pid in pids:
        sharers.update({frame for frame, _ in pages[pid]})
    by_process = collections.Counter()
    by_mapping = collections.Counter()
    for pid in pids:
        for frame, name in pages[pid]:
            share = PAGE / sharers[frame] / 1048576
            by_process[pid] += share
            by_mapping[name] += share
    print("client's own PSS (MB): " + ", ".join(
        f"{open(f'/proc/{pid}/comm').read().strip()} {by_process[pid]:.1f}" for pid in pids)
        + f"; total {sum(by_process.values()):.1f}")
    print("largest parts (MB): " + ", ".join(f"{name} {mb:.1f}" for name, mb in by_mapping.most_common(10)))


main()

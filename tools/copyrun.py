"""A run of copies from one PC to another, as a user makes them: each text
copied on the sender's X display (this process owns CLIPBOARD there), the
receiver's display watched for every clipboard change and the text it
brought (xsel.ChangeLog). Shared by the loss tests and the loss benchmark.

    run = CopyRun(sender, receiver)
    run.copy_all(count, wait, gap=0)  # -> self; each copy once the last arrived whole
    run.whole, run.anyhow        # copy numbers read whole / in any form
    run.latency_ms               # {copy number: ms from copy to the change that brought it whole}
    run.log.changes              # clipboard changes on the receiver
"""

import re
import time
import uuid

import xsel

TEXT = re.compile(r"loss (\w+) (\d{5}) ")


def text_of(run, i):
    """Copy i of a run: an emoji in it, which only a frame carries whole
    (its classic datagram carries "??" in its place)."""
    return "loss %s %05d 😀 コピー" % (run, i)


def copy_id(text, run):
    """The copy number that a text read on the receiver carries (whole or
    as its classic datagram), or None."""
    m = TEXT.match(text or "")
    return int(m.group(2)) if m and m.group(1) == run else None


class CopyRun:
    def __init__(self, sender, receiver):
        self.run = uuid.uuid4().hex[:6]
        self.sender = sender
        self.receiver = receiver
        self.taken_at = {}
        self.log = None

    def copy_all(self, count, wait, gap=0.0):
        """Makes `count` copies, each once the one before has arrived whole
        on the receiver or `wait` seconds have passed, and at least `gap`
        seconds after it. Then waits for whatever is still on its way."""
        owner = xsel.ClipboardOwner(self.sender.display)
        self.log = log = xsel.ChangeLog(self.receiver.display)
        try:
            for i in range(count):
                text = text_of(self.run, i)
                t0 = self.taken_at[i] = owner.take(text)
                xsel.serve(owner, [log], lambda: log.texts and log.texts[-1][1] == text, wait)
                # The owner goes on answering meanwhile: Wine may come back
                # for more formats.
                left = gap - (time.perf_counter() - t0)
                if left > 0:
                    xsel.serve(owner, [log], lambda: False, left)
            xsel.serve(owner, [log], lambda: False, 0.5)
            xsel.serve(owner, [log], lambda: not log.busy(), 2)
        finally:
            owner.close()
            log.close()
        return self

    def ids(self):
        """The copy numbers of the texts read on the receiver, in order."""
        return [copy_id(t, self.run) for _at, t in self.log.texts]

    @property
    def whole(self):
        return {copy_id(t, self.run) for _at, t in self.log.texts
                if copy_id(t, self.run) is not None and t == text_of(self.run, copy_id(t, self.run))}

    @property
    def anyhow(self):
        return {i for i in self.ids() if i is not None}

    @property
    def latency_ms(self):
        out = {}
        for at, t in self.log.texts:
            i = copy_id(t, self.run)
            if i is not None and t == text_of(self.run, i):
                out[i] = (at - self.taken_at[i]) * 1000
        return out


WM_CLOSE = 0x0010


def stop_tavlon(pc, proc, timeout=30):
    """Ends the PC's Tavlon as the exit command does (WM_CLOSE to its main
    window) and waits for it; kills it when it does not end."""
    import tavlon_pc
    w = tavlon_pc.find_main_window(pc)
    if w is not None:
        pc.wintool("post", "0x%x" % w.hwnd, WM_CLOSE, 0, 0)
    try:
        pc.wait_exit(proc, timeout)
    except Exception:
        pc.kill(proc)
        proc.wait(10)


def sender_with(pc, build, repeats, proc=None):
    """(Re)starts the PC's Tavlon as a sender of NUM_FrameRepeats `repeats`:
    its own copies never held off, the log off. Returns the process."""
    import tavlon_pc
    if proc is not None:
        stop_tavlon(pc, proc)
    return tavlon_pc.start_tavlon(pc, build, {"NUM_DontSendTime": 0, "NUM_FrameRepeats": repeats,
                                              "NUM_DebugLog": 0})

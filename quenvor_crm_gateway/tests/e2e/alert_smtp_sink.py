"""SMTP sink for the alert tests: python3-aiosmtpd on loopback.

Usage: alert_smtp_sink.py OUT_DIR MODE [CERT KEY]; MODE is plain, starttls or implicit.
Prints its port, then writes each accepted message to OUT_DIR/msg-N.json and counts
connections in OUT_DIR/connections. When OUT_DIR/delay exists, each message is answered that many
seconds after it was written.
"""
import asyncio
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP

out_dir, mode = sys.argv[1], sys.argv[2]
context = None
if mode != "plain":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
state = {"messages": 0, "connections": 0}


class Sink:
    async def handle_DATA(self, server, session, envelope):
        state["messages"] += 1
        path = os.path.join(out_dir, "msg-%d.json" % state["messages"])
        with open(path + ".tmp", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "content": envelope.original_content.decode("utf-8", "replace"),
                       "tls": mode == "implicit" or session.ssl is not None}, f)
        os.rename(path + ".tmp", path)
        try:
            with open(os.path.join(out_dir, "delay")) as f:
                await asyncio.sleep(float(f.read().strip()))
        except OSError:
            pass
        return "250 OK"


def factory():
    state["connections"] += 1
    with open(os.path.join(out_dir, "connections"), "w") as f:
        f.write(str(state["connections"]))
    if mode == "starttls":
        return SMTP(Sink(), hostname="localhost", tls_context=context, require_starttls=True)
    return SMTP(Sink(), hostname="localhost")


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0, ssl=context if mode == "implicit" else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


asyncio.run(main())

"""A relay in Python asyncio: one TCP client on 3491, one engine link, one
"GP x y" line per gaze-point frame, written the moment the frame is read."""
import asyncio
import struct
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from frames import GAZE_POINT, HEADER, handshake  # noqa: E402

async def serve(endpoint, client_reader, client_writer):
    engine_reader, engine_writer = await asyncio.open_unix_connection(endpoint)
    engine_writer.write(handshake())
    asyncio.get_running_loop().create_task(client_reader.read())  # commands are not served
    try:
        while True:
            version, kind, _, size = HEADER.unpack(await engine_reader.readexactly(8))
            body = await engine_reader.readexactly(size)
            if kind == GAZE_POINT:
                _, _, x, y = struct.unpack("<dQdd", body)
                client_writer.write(b"GP %.0f %.0f\r\n" % (x, y))
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    client_writer.close()
    done.set_result(None)

async def main(endpoint):
    global done
    done = asyncio.get_running_loop().create_future()
    server = await asyncio.start_server(lambda r, w: serve(endpoint, r, w),
                                        "0.0.0.0", 3491, reuse_address=True)
    async with server:
        await done

asyncio.run(main(sys.argv[1]))

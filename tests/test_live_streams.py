"""Streams beyond HTTP files, and streams that drop: files on disk, RTSP cameras (GStreamer's RTSP
server in a process of its own, killed and started again as a camera that reboots), HLS, the
reader's reconnection, its newest-frame mode, what it says of a stream, and what it tells the
source (trust, user agent, headers)."""

import contextlib
import logging
import threading
import time
from urllib.parse import urlsplit

import pytest

import streams
from plumo.errors import InvalidRuntimeOptionError, StreamReadError, StreamSetupError
from plumo.stream_reader import StreamReader
from plumo.stream_reader import connection as connection_module
from plumo.stream_reader import reader as reader_module
from plumo.utils.urls import redact_url

# Bounds for waits that normally take a fraction of a second.
START = 10.0
WAIT = 20.0


@pytest.fixture(autouse=True)
def sysboot_starts(monkeypatch, main_loop):
    monkeypatch.setattr(reader_module, "sysboot", type("Boot", (), {"start": lambda: None}))


@pytest.fixture(scope="module")
def clip_file(tmp_path_factory, server):
    path = tmp_path_factory.mktemp("clips") / "clip one.mkv"  # a space: quoted in file:// URLs
    path.write_bytes(server.clips["/clip.mkv"])
    return path


def read_all(reader, limit=1000):
    frames = []
    with reader:
        for frame in reader:
            frames.append(frame)
            if len(frames) >= limit:
                break
    return frames


# --- sources ------------------------------------------------------------------------------------


@pytest.mark.parametrize("form", ["str", "path", "relative", "file-url"])
def test_files_are_read_by_path_or_url(clip_file, server, form, monkeypatch):
    monkeypatch.chdir(clip_file.parent)
    source = {
        "str": str(clip_file),
        "path": clip_file,
        "relative": clip_file.name,
        "file-url": clip_file.as_uri(),
    }[form]
    over_http = read_all(StreamReader(server.url("/clip.mkv")))
    with StreamReader(source) as reader:
        info = reader.info
        frames = list(reader)
    assert len(frames) == len(over_http) == 60
    assert all((a == b).all() for a, b in zip(frames, over_http))
    assert (info.width, info.height, info.codec, info.live) == (320, 240, "JPEG", False)


@pytest.mark.parametrize("muxer, frames", [("avimux", 45), ("matroskamux", 45), ("mp4mux", None)])
def test_a_recording_says_its_duration_and_the_frames_its_container_declares(
    tmp_path, muxer, frames
):
    # Written to a file, as a recorder does: the muxer goes back to write its header's duration.
    path = tmp_path / "clip"
    streams.encode_file(f"{streams.video(45)} ! x264enc ! h264parse ! {muxer}", path)
    with StreamReader(path) as reader:
        info = reader.info
    assert (info.live, info.frames, info.duration) == (False, frames, pytest.approx(1.5))


@pytest.mark.parametrize("kind, message", [("missing", "No such file"), ("folder", "a folder")])
def test_a_file_that_cannot_be_read_is_named_at_once(tmp_path, kind, message):
    path = tmp_path / "absent.mkv" if kind == "missing" else tmp_path
    reader = StreamReader(path)
    with pytest.raises(StreamSetupError, match=f"{message}.*{path.name}|{path.name}.*{message}"):
        reader.open()
    assert not reader.is_open


def test_hls_is_read_through_its_playlist(tmp_path):
    with streams.TroubleServer(streams.make_hls(tmp_path)) as hls:
        with StreamReader(hls.url("/hls/playlist.m3u8")) as reader:
            info = reader.info
            frames = list(reader)
    assert len(frames) == 60
    assert (info.codec, info.live, info.width) == ("H.264", False, 320)


@pytest.fixture(scope="module", params=["h264", "mjpeg"])
def camera(request):
    with streams.RtspCamera(request.param) as cam:
        cam.codec = request.param
        yield cam


@pytest.mark.parametrize("transport", ["auto", "tcp", "udp"])
def test_rtsp_cameras_are_read_over_each_transport(camera, transport):
    with StreamReader(camera.url, rtsp_transport=transport, start_timeout=START) as reader:
        info = reader.info
        frames = [reader.read_frame() for _ in range(10)]
    assert (info.width, info.height, info.fps, info.live) == (320, 240, 25.0, True)
    assert info.duration is None and info.frames is None
    assert info.codec == {"h264": "H.264", "mjpeg": "JPEG"}[camera.codec]
    pts = [frame.pts for frame in frames]
    assert all(b > a for a, b in zip(pts, pts[1:])), pts
    assert frames[0].image.shape == (240, 320, 3)


def test_rtsp_falls_back_to_tcp_unless_told_udp():
    with streams.RtspCamera("mjpeg", tcp_only=True) as cam:
        with StreamReader(cam.url, start_timeout=START) as reader:
            assert reader.read() is not None
        with pytest.raises(StreamSetupError, match="Cannot open"):
            StreamReader(cam.url, rtsp_transport="udp", start_timeout=3).open()


def test_rtsp_credentials_are_used_and_never_shown(caplog):
    with streams.RtspCamera("mjpeg", user="admin", password="s3cret") as cam:
        with StreamReader(cam.url, start_timeout=START) as reader:
            assert reader.read() is not None
        wrong = cam.url.replace("s3cret", "wr0ng")
        with pytest.raises(StreamSetupError) as failed:
            StreamReader(wrong, start_timeout=START).open()
    assert "wr0ng" not in str(failed.value) and "admin:***@" in str(failed.value)
    assert "s3cret" not in caplog.text and "wr0ng" not in caplog.text


@contextlib.contextmanager
def rtsp_failure(case):
    """The URL of an RTSP camera that cannot be read, in the way `case` names."""
    if case == "refused":
        yield f"rtsp://127.0.0.1:{streams.closed_port()}/stream"
    elif case == "unknown-host":
        yield "rtsp://camera.invalid:8554/stream"
    elif case == "no-answer":
        with streams.black_hole() as port:
            yield f"rtsp://127.0.0.1:{port}/stream"
    elif case in ("wrong-password", "no-password"):
        with streams.RtspCamera("mjpeg", user="admin", password="s3cret") as cam:
            given = "admin:wr0ng@" if case == "wrong-password" else ""
            yield cam.url.replace("admin:s3cret@", given)
    elif case == "no-such-path":
        with streams.RtspCamera("mjpeg") as cam:
            yield cam.url.replace("/stream", "/stream2")
    elif case == "no-video":
        with streams.RtspCamera("audio") as cam:
            yield cam.url


@pytest.mark.parametrize("case, cause", [
    ("refused", "Could not establish connection to server: 127.0.0.1:{port} refused the "
     "connection"),
    ("unknown-host", "Could not resolve server name 'camera.invalid'"),
    ("no-answer", "Timeout while waiting for stream to start (2 s): no answer from "
     "127.0.0.1:{port} yet"),
    ("wrong-password", "Unauthorized (401): the camera refused the user name and password in "
     "the URL"),
    ("no-password", "Unauthorized (401): the camera asks for a user name and password, and the "
     "URL has none; give them in it: rtsp://USER:PASSWORD@127.0.0.1:{port}/stream"),
    ("no-such-path", "Not Found (404): the camera has no stream at '/stream2'"),
    ("no-video", "The stream has no video: the camera offers audio (OPUS)"),
])  # fmt: skip
def test_an_rtsp_camera_that_cannot_start_says_why(case, cause):
    with rtsp_failure(case) as url:
        with pytest.raises(StreamSetupError) as failed:
            StreamReader(url, start_timeout=2).open()
    port = urlsplit(url).port
    assert str(failed.value) == f"Cannot open '{redact_url(url)}': {cause.format(port=port)}"


# --- reconnection -------------------------------------------------------------------------------


def read_through_outage(cam, reader, outage=1.0, after=5):
    """Reads a few frames, kills the camera, brings it back after `outage` seconds, and reads
    `after` frames of the new connection."""
    for _ in range(3):
        assert reader.read() is not None
    cam.stop()
    threading.Timer(outage, cam.start).start()
    deadline = time.monotonic() + WAIT
    while reader.reconnects == 0 and time.monotonic() < deadline:
        assert reader.read() is not None
    return [reader.read() for _ in range(after)]


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_a_rebooting_rtsp_camera_is_read_again(transport, caplog):
    caplog.set_level(logging.INFO, logger="plumo")
    with streams.RtspCamera("h264") as cam:
        options = dict(reconnect=True, rtsp_transport=transport, read_timeout=WAIT)
        with StreamReader(cam.url, **options) as reader:
            frames = read_through_outage(cam, reader)
            assert reader.reconnects == 1
    assert all(frame is not None for frame in frames)
    assert "dropped" in caplog.text and "reconnected after" in caplog.text


def test_a_reconnection_made_while_the_consumer_was_away_is_counted():
    # Short reads that time out, and a consumer away between them: the new connection plays
    # while nobody reads, and is counted all the same.
    with streams.RtspCamera("mjpeg") as cam:
        with StreamReader(cam.url, reconnect=True, read_timeout=0.05) as reader:
            assert reader.read() is not None
            cam.stop()
            threading.Timer(1.0, cam.start).start()
            dropped, after, deadline = False, 0, time.monotonic() + WAIT
            while after < 5:
                assert time.monotonic() < deadline, "the camera did not come back"
                try:
                    frame = reader.read()
                except TimeoutError:
                    frame = None
                dropped = dropped or "reconnecting" in repr(reader)
                after += dropped and frame is not None
                time.sleep(0.5)
            assert reader.reconnects == 1


@pytest.mark.parametrize("transport", ["tcp", "udp", "auto"])
def test_without_reconnect_a_lost_rtsp_camera_is_an_error_not_an_end(transport):
    # rtspsrc says only in a warning that its connection is gone; then, over TCP, it ends its
    # stream, and over UDP it fails to connect again ("Could not open resource ...").
    with streams.RtspCamera("mjpeg") as cam:
        with StreamReader(cam.url, rtsp_transport=transport) as reader:
            assert reader.read() is not None
            cam.stop()
            with pytest.raises(StreamReadError, match="connection was lost"):
                for _ in range(200):
                    reader.read()


def test_a_camera_that_goes_silent_is_reconnected(monkeypatch, caplog):
    # A frozen camera keeps its connections open and sends nothing: only the silence tells.
    monkeypatch.setattr(connection_module, "_STALL_TIME", 2.0)
    with streams.RtspCamera("mjpeg") as cam:
        with StreamReader(cam.url, reconnect=True, read_timeout=60, start_timeout=3) as reader:
            assert reader.read() is not None
            cam.freeze()
            reading = threading.Thread(target=reader.read)
            reading.start()
            assert streams.wait_for(lambda: "reconnecting" in repr(reader), WAIT)
            cam.thaw()
            reading.join(WAIT)
            assert not reading.is_alive() and reader.reconnects == 1
    assert "nothing came from the source for 2 s" in caplog.text


def test_an_http_camera_that_cuts_off_is_read_again(server):
    # The live camera closes the connection in the middle of its 8th frame, every time.
    with StreamReader(server.url("/live.mjpg?frames=8"), reconnect=True) as reader:
        frames = [reader.read() for _ in range(30)]
        assert reader.reconnects >= 3
    assert all(frame is not None for frame in frames)


@pytest.mark.parametrize(
    "path, frames", [("/camera.mjpg?frames=5&end=closing", 5), ("/clip.mkv", 60)]
)
def test_a_stream_that_ends_still_ends_with_reconnect(server, path, frames):
    with StreamReader(server.url(path), reconnect=True) as reader:
        assert len(list(reader)) == frames
        assert reader.reconnects == 0 and reader.read() is None


@pytest.mark.parametrize("url", ["/missing.mjpg", "http://camera.invalid/x"])
def test_reconnect_never_hides_a_wrong_url(server, url):
    url = server.url(url) if url.startswith("/") else url
    with pytest.raises(StreamSetupError, match="Cannot open"):
        StreamReader(url, reconnect=True, start_timeout=START).open()


def test_a_read_that_times_out_leaves_the_reader_reconnecting():
    with streams.RtspCamera("mjpeg") as cam:
        with StreamReader(cam.url, reconnect=True, read_timeout=1.5) as reader:
            assert reader.read() is not None
            cam.stop()
            with pytest.raises(TimeoutError):
                for _ in range(200):
                    reader.read()
            assert reader.is_open and "reconnecting" in repr(reader)
            cam.start()
            frame = None
            for _ in range(30):  # each read waits 1.5 s at most
                try:
                    frame = reader.read()
                    break
                except TimeoutError:
                    pass
            assert frame is not None and reader.reconnects == 1


def test_closing_a_reconnecting_reader_ends_its_read():
    with streams.RtspCamera("mjpeg") as cam:
        reader = StreamReader(cam.url, reconnect=True, read_timeout=None).open()
        assert reader.read() is not None
        cam.stop()
        results = []
        reading = threading.Thread(target=lambda: results.append(list(reader)))
        reading.start()
        assert streams.wait_for(lambda: "reconnecting" in repr(reader), WAIT)
        reader.close()
        reading.join(WAIT)
    assert not reading.is_alive() and len(results) == 1
    assert not reader.is_open and reader.read() is None


# --- newest-frame mode --------------------------------------------------------------------------


@pytest.mark.parametrize("latest", [False, True])
def test_latest_hands_out_the_newest_picture(latest):
    with streams.RtspCamera("h264") as cam:
        with StreamReader(cam.url, latest=latest) as reader:
            first = reader.read_frame()
            time.sleep(1.0)  # a consumer busy with the first frame
            second = reader.read_frame()
            sink = reader._appsink
            held = sink.get_property("max-buffers"), sink.get_property("drop")
            dropped = reader.frames_dropped
    gap = second.pts - first.pts
    if latest:
        # The camera made 25 pictures meanwhile: the one handed out is from the end of the wait.
        assert gap > 0.5 and dropped > 10 and held == (1, True)
    else:
        assert gap == pytest.approx(0.04, abs=0.005) and dropped == 0


# --- what the source is told ----------------------------------------------------------------------


def test_user_agent_and_headers_reach_the_server(server):
    path = "/clip.mkv?agent"
    options = dict(user_agent="plumo-test/1", headers={"X-Camera-Key": "k1", "Accept": "*/*"})
    assert len(read_all(StreamReader(server.url(path), **options))) == 60
    sent = [headers for requested, headers in server.request_headers if requested == path][0]
    assert sent["User-Agent"] == "plumo-test/1" and sent["X-Camera-Key"] == "k1"


def test_tls_verify_off_accepts_any_certificate_and_says_so(tmp_path, caplog):
    certificate = streams.self_signed_certificate(str(tmp_path))
    clip = streams.make_clips()["/clip.mkv"]
    with streams.TroubleServer({"/clip.mkv": clip}, certificate) as secure:
        url = secure.url("/clip.mkv")
        assert len(read_all(StreamReader(url, tls_verify=False))) == 60
        assert "tls_verify is off" in caplog.text
        # The unchecked session is not resumed by a stream that checks.
        with pytest.raises(StreamSetupError, match="not trusted"):
            StreamReader(url).open()


@pytest.mark.parametrize(
    "options, message",
    [
        ({"rtsp_transport": "http"}, "'rtsp_transport' should be one of 'auto', 'tcp', 'udp'"),
        ({"headers": {"X-A": "1\r\nX-B: 2"}}, "holds a line break"),
        ({"headers": {"X A": "1"}}, "not an HTTP header's name"),
        ({"headers": {"X-A": 1}}, "header names \\(str\\) to values"),
        ({"headers": ["X-A: 1"]}, "should be a dict or None, got list$"),
        ({"reconnect": 1}, "should be True or False, got int 1"),
        ({"latest": "yes"}, "should be True or False, got str 'yes'"),
        ({"tls_verify": None}, "should be True or False, got NoneType"),
        ({"user_agent": 5}, "should be a string or None, got int 5"),
    ],
)
def test_bad_source_options_are_refused_at_once(options, message):
    with pytest.raises(InvalidRuntimeOptionError, match=message):
        StreamReader("rtsp://camera.local/stream", **options)


@pytest.mark.parametrize("option", [{"user_agent": "x"}, {"headers": {"A": "b"}},
                                    {"tls_verify": False}, {"rtsp_transport": "tcp"}])  # fmt: skip
def test_a_templates_source_is_not_told_what_it_cannot_take(option):
    template = "videotestsrc name={url} ! video/x-raw,format=BGR ! appsink name=main_sink"
    with pytest.raises(InvalidRuntimeOptionError, match="without a template"):
        StreamReader("source", template=template, **option)


def test_a_relative_path_that_looks_like_a_url_is_a_file(tmp_path, server, monkeypatch):
    (tmp_path / "cam:1").mkdir()
    (tmp_path / "cam:1" / "clip.mkv").write_bytes(server.clips["/clip.mkv"])
    monkeypatch.chdir(tmp_path)
    assert len(read_all(StreamReader("cam:1/clip.mkv"))) == 60


def test_an_rtsps_camera_with_its_own_certificate(tmp_path):
    certificate = streams.self_signed_certificate(str(tmp_path))
    with streams.RtspCamera("mjpeg", tls=certificate) as cam:
        assert cam.url.startswith("rtsps://")
        with StreamReader(cam.url, ca_file=certificate[0], start_timeout=START) as reader:
            assert reader.read() is not None
        with StreamReader(cam.url, tls_verify=False, start_timeout=START) as reader:
            assert reader.read() is not None
        with pytest.raises(StreamSetupError, match="certificate is not trusted .self-signed"):
            StreamReader(cam.url, start_timeout=START).open()

"""The cause of a stream's failure, in one line: from the messages real pipelines posted (with
libsoup 3 and 2.4, which say different things), and end to end through the HTTP factory against
servers on 127.0.0.1, with either libsoup, in a fresh process and a warm one; and CA files."""

import json
import os
import subprocess
import sys

import pytest

import streams
from causes_runner import EvidenceWatch
from plumo.pipeline_factories.http import HTTPPipelineFactory
from plumo.stream_reader.causes import (CONNECTION_FAILED, MISSING_PLUGIN, TOO_MANY_REDIRECTS,
                                        FailureEvidence)  # fmt: skip
from plumo.utils.gstreamer import GLib, Gst
from plumo.utils.urls import url_secrets

UNTRUSTED = "The server's certificate is not trusted"
UNRESOLVED = "Could not resolve server name 'nothing.invalid'"
TS_DEMUXER = f"{MISSING_PLUGIN}: MPEG-2 Transport Stream demuxer (video/mpegts)"
RUNNER = os.path.join(os.path.dirname(__file__), "causes_runner.py")


# A CA file that does not hold the test servers' certificate.
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """The HTTPS server's self-signed certificate and its key."""
    return streams.self_signed_certificate(str(tmp_path_factory.mktemp("certificate")))


@pytest.fixture(scope="module")
def servers(server, certificate):
    """The same paths over HTTP and over HTTPS."""
    clips = {"/clip.mkv": server.clips["/clip.mkv"], "/clip.ts": streams.make_ts_clip()}
    with streams.TroubleServer(clips) as plain, \
            streams.TroubleServer(clips, certificate) as secure:  # fmt: skip
        yield {"http": plain, "https": secure}


def url_for(where, servers):
    """The URL a case names: "refused", "unknown", or "<server>:<path>"."""
    if where == "refused":
        return f"http://admin:s3cret@127.0.0.1:{streams.closed_port()}/video?token=t0k3n"
    if where == "unknown":
        return "http://admin:s3cret@nothing.invalid:8554/video?pwd=t0k3n"
    name, _, path = where.partition(":")
    if name == "https-on-http":
        return servers["http"].url(path).replace("http:", "https:", 1)
    return servers[name].url(path.replace("{refused}", url_for("refused", servers)))


# --- what real pipelines said --------------------------------------------------------------------
# Captured from souphttpsrc ! decodebin ! fakesink and from the HTTP factory, with libsoup 3.2.3
# and 2.74.3, on GStreamer 1.22: errors as (element, domain, code, message, debug, details),
# element messages as (element, structure).

GENERIC = ("souphttpsrc", "stream", 1, "Internal data stream error.",
           "../libs/gst/base/gstbasesrc.c(3132): gst_base_src_loop (): /GstPipeline:pipeline0/"
           "GstSoupHTTPSrc:src:\nstreaming stopped, reason error (-5)",
           "details, flow-return=(int)-5;")
NOT_LINKED = ("souphttpsrc", "stream", 1, "Internal data stream error.",
              "../libs/gst/base/gstbasesrc.c(3132): gst_base_src_loop (): /GstPipeline:pipeline0/"
              "GstSoupHTTPSrc:src:\nstreaming stopped, reason not-linked (-1)",
              "details, flow-return=(int)-1;")
STARVED = ("typefind", "stream", 4, "Stream doesn't contain enough data.",
           "../plugins/elements/gsttypefindelement.c(1012): "
           "gst_type_find_element_chain_do_typefinding (): /GstPipeline:pipeline0/GstDecodeBin:"
           "decodebin0/GstTypeFindElement:typefind:\nCan't typefind stream", None)


def headers(status, redirect=None):
    """souphttpsrc's account of an answer (without its request and response headers)."""
    extra = f", redirection-uri=(string){redirect}" if redirect else ""
    return ("souphttpsrc", "http-headers, uri=(string)http://127.0.0.1:18080/x, "
            f"http-status-code=(uint){status}{extra};")


def soup_error(domain, code, message, debug, status, redirect="\\(NULL\\)"):
    return ("souphttpsrc", domain, code, message,
            f"../ext/soup/gstsouphttpsrc.c(1627): gst_soup_http_src_parse_status (): "
            f"/GstPipeline:pipeline0/GstSoupHTTPSrc:src:\n{debug}",
            f"details, http-status-code=(uint){status}, http-redirect-uri=(string)\"{redirect}\";")


def missing(caps, name):
    return ("decodebin", f'missing-plugin, type=(string)decoder, detail=(GstCaps)"{caps}", '
            f'name=(string)"{name}";')


def no_plugin(text):
    return ("decodebin", "core", 12, "Your GStreamer installation is missing a plug-in.",
            "../gst/playback/gstdecodebin2.c(4704): gst_decode_bin_expose (): /GstPipeline:"
            "pipeline0/GstDecodeBin:decodebin0:\nno suitable plugins found:\n"
            f"Missing decoder: {text}",
            None)


TS_CAPS = "video/mpegts\\,\\ systemstream\\=\\(boolean\\)true\\,\\ packetsize\\=\\(int\\)188"
REFUSED2 = soup_error("resource", 5, "Could not establish connection to server.",
                      "Could not connect: Connection refused (4), URL: http://admin:s3cret@127.0.0."
                      "1:1/video?token=t0k3n, Redirect to: (NULL)", 4)
UNRESOLVED2 = soup_error("resource", 3, "Could not resolve server name.",
                         "Error resolving \u201cnothing.invalid\u201d: Name or service not "
                         "known (2), URL: http://admin:s3cret@nothing.invalid:8554/video"
                         "?pwd=t0k3n", 2)
BAD_CERTIFICATE2 = soup_error("resource", 5, "Secure connection setup failed.",
                              "Unacceptable TLS certificate (6), URL: https://127.0.0.1:18443/x", 6)
NO_HANDSHAKE2 = soup_error("resource", 5, "Secure connection setup failed.",
                           "Peer failed to perform TLS handshake: The TLS connection was "
                           "non-properly terminated. (6), URL: https://127.0.0.1:18080/x", 6)
LOOP3 = soup_error("resource", 5, "Found", "Found (302), URL: http://127.0.0.1:18080/loop, "
                   "Redirect to: http://127.0.0.1:18080/loop", 302, "http://127.0.0.1:18080/loop")
UNAUTHORIZED = soup_error("resource", 15, "Unauthorized",
                          "Unauthorized (401), URL: http://admin:s3cret@127.0.0.1:18080/private",
                          401)
NOT_FOUND = soup_error("resource", 3, "Not Found", "Not Found (404), URL: http://127.0.0.1/x", 404)
CUT_SHORT = soup_error("resource", 11, "Server does not support seeking.",
                       "Server does not accept Range HTTP header, URL: http://127.0.0.1:18080/"
                       "truncated.mkv, Redirect to: (NULL)", 200)
NO_VIDEO = ("decodebin", "stream", 5, "The stream has no video: audio/x-raw",
            "The stream has no video: audio/x-raw", None)

SILENT3 = [headers(0), GENERIC, STARVED]  # libsoup 3 for any failed connection

CASES = [
    # id, URL, CA file, messages, seconds to diagnose, expected cause (prefix)
    ("refused-3", "refused", None, SILENT3, 5, CONNECTION_FAILED),
    ("refused-3-any-order", "refused", None, SILENT3[::-1], 5, CONNECTION_FAILED),
    ("refused-3-no-time", "refused", None, SILENT3, 0, "Internal data stream error."),
    ("refused-2", "refused", None, [headers(4), REFUSED2, GENERIC, STARVED], 0, CONNECTION_FAILED),
    ("unknown-host-3", "unknown", None, SILENT3, 5, UNRESOLVED),
    ("unknown-host-2", "unknown", None, [headers(2), UNRESOLVED2, GENERIC, STARVED], 0, UNRESOLVED),
    ("self-signed-3", "https:/clip.mkv", None, SILENT3, 5,
     f"{UNTRUSTED} (self-signed certificate): give the certificate of the CA"),
    ("other-ca-file-3", "https:/clip.mkv", SYSTEM_CAS, SILENT3, 5,
     f"{UNTRUSTED} by ca_file '{SYSTEM_CAS}' (self-signed certificate)"),
    ("self-signed-2", "https:/clip.mkv", None,
     [headers(6), BAD_CERTIFICATE2, GENERIC, STARVED], 5, f"{UNTRUSTED} (self-signed certificate)"),
    ("self-signed-2-no-time", "https:/clip.mkv", None,
     [headers(6), BAD_CERTIFICATE2, GENERIC, STARVED], 0, f"{UNTRUSTED}: give the certificate"),
    ("https-on-http-3", "https-on-http:/clip.mkv", None, SILENT3, 5,
     "Secure connection setup failed: "),
    ("https-on-http-2", "https-on-http:/clip.mkv", None, [headers(6), NO_HANDSHAKE2, GENERIC], 0,
     "Secure connection setup failed."),
    ("redirect-loop-3", "http:/loop", None,
     [headers(302, "http://127.0.0.1:18080/loop"), LOOP3, GENERIC, STARVED], 0, TOO_MANY_REDIRECTS),
    ("redirect-loop-2", "http:/loop", None, [headers(10, "http://127.0.0.1:18080/loop"), GENERIC,
                                             STARVED], 0, TOO_MANY_REDIRECTS),
    ("redirect-to-refused-3", "http:/moved?to={refused}", None, SILENT3, 5, CONNECTION_FAILED),
    ("unauthorized", "http:/private", None, [headers(401), UNAUTHORIZED, GENERIC, STARVED], 0,
     "Unauthorized"),
    ("not-found", "http:/nothing", None, [headers(404), NOT_FOUND, GENERIC, STARVED], 0,
     "Not Found"),
    ("missing-demuxer", "http:/clip.ts", None,
     [headers(200), missing(TS_CAPS, "MPEG-2\\ Transport\\ Stream\\ demuxer"),
      no_plugin("MPEG-2 Transport Stream (video/mpegts, systemstream=(boolean)true)"), NOT_LINKED],
     5, TS_DEMUXER),
    ("not-media", "http:/page.html", None,
     [headers(200), missing("text/html", "text/html\\ decoder"), no_plugin("text/html (text/html)"),
      NOT_LINKED], 5, f"{MISSING_PLUGIN}: text/html decoder"),
    ("no-video", "http:/audio.wav", None, [headers(200), NO_VIDEO, GENERIC], 5, NO_VIDEO[3]),
    ("cut-short", "http:/truncated.mkv", None, [headers(200), CUT_SHORT, GENERIC], 5,
     "Server does not support seeking."),
]  # fmt: skip


def message(what, elements):
    """A message as `what` describes it, from an element of the same kind."""
    source = elements.setdefault(what[0], Gst.ElementFactory.make(what[0]))
    if len(what) == 2:
        return Gst.Message.new_element(source, Gst.Structure.from_string(what[1])[0])
    _, domain, code, text, debug, details = what
    quark = {"core": Gst.CoreError, "stream": Gst.StreamError, "resource": Gst.ResourceError}
    error = GLib.Error.new_literal(quark[domain].quark(), text, code)
    details = Gst.Structure.from_string(details)[0] if details else None
    return Gst.Message.new_error_with_details(source, error, debug, details)


@pytest.mark.parametrize("where, ca, posted, within, expected",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_the_cause_of_what_pipelines_said(servers, where, ca, posted, within, expected):
    url = url_for(where, servers)
    evidence = FailureEvidence(url, ca_file=ca)
    elements = {}
    for what in posted:
        evidence.note(message(what, elements))
    cause = evidence.cause(diagnose_within=within)
    assert cause.startswith(expected), cause
    assert "\n" not in cause and not any(secret in cause for secret in url_secrets(url))


def test_no_error_no_cause():
    evidence = FailureEvidence("http://127.0.0.1:1/")
    evidence.note(message(headers(200), {}))
    assert evidence.cause(diagnose_within=5) is None and evidence.http_status == 200


def test_the_diagnosis_sends_no_credentials(servers):
    # The source was sent to a refused port by a redirect; the diagnosis follows it too.
    url = servers["http"].url("/moved?to=" + url_for("refused", servers))
    url = url.replace("http://", "http://admin:s3cret@", 1)
    evidence = FailureEvidence(url)
    for what in SILENT3:
        evidence.note(message(what, {}))
    before = len(servers["http"].requests)
    assert evidence.cause(diagnose_within=5) == CONNECTION_FAILED
    asked = servers["http"].requests[before:]
    assert [(path.partition("?")[0], authorization) for path, authorization in asked] == [
        ("/moved", None)
    ]


# --- end to end, with each libsoup ---------------------------------------------------------------

END_TO_END = [
    ("refused", "refused", CONNECTION_FAILED),
    ("unknown-host", "unknown", UNRESOLVED),
    ("self-signed", "https:/clip.mkv", f"{UNTRUSTED} (self-signed certificate)"),
    ("redirect-loop", "http:/loop", TOO_MANY_REDIRECTS),
    ("redirect-to-refused", "http:/moved?to={refused}", CONNECTION_FAILED),
    ("unauthorized", "http:/private", "Unauthorized"),
    ("missing-demuxer", "http:/clip.ts", TS_DEMUXER),
]
# The server's own certificate as the CA file, or none, in this order in one process: trust given
# to one stream must not reach the next. Each reads a frame, or its build refuses, saying why.
TRUST = [(True, "a frame"), (False, f"{UNTRUSTED} (self-signed certificate): give"),
         (True, "a frame")]  # fmt: skip


@pytest.fixture(scope="module", params=["3", "2"], ids=["libsoup3", "libsoup2"])
def run(request, servers, certificate):
    """The runner's results, with one libsoup: the failures twice (the first time in a fresh
    process), then the CA files."""
    version = request.param
    urls = [url_for(where, servers) for _, where, _ in END_TO_END]
    cases = [{"url": url} for url in urls * 2]
    cases += [{"url": servers["https"].url("/clip.mkv"), "ca_file": certificate[0] if ca else None}
              for ca, _ in TRUST]  # fmt: skip
    # A decoderless GStreamer for MPEG-TS: plugins-bad's demuxer ranked out of reach.
    env = dict(os.environ, GST_PLUGIN_FEATURE_RANK="tsdemux:NONE")
    done = subprocess.run([sys.executable, RUNNER, version, json.dumps(cases)], env=env,
                          capture_output=True, text=True, timeout=300)  # fmt: skip
    assert done.returncode == 0, done.stderr
    output = json.loads(done.stdout)
    assert [name.split(".so")[0] for name in output["libsoup"]] == [
        "libsoup-3.0" if version == "3" else "libsoup-2.4"
    ]
    return output["results"], urls


@pytest.mark.parametrize("index", range(len(END_TO_END)), ids=[case[0] for case in END_TO_END])
def test_each_libsoup_gives_the_cause_in_a_fresh_process_and_a_warm_one(run, index):
    results, urls = run
    expected = END_TO_END[index][2]
    for result in (results[index], results[index + len(END_TO_END)]):
        assert result.get("cause", "").startswith(expected), result
        assert not any(secret in result["cause"] for secret in url_secrets(urls[index]))


def test_trust_given_to_one_stream_does_not_reach_the_next(run):
    results = run[0][2 * len(END_TO_END):]
    for result, (_, outcome) in zip(results, TRUST):
        if outcome == "a frame":
            assert result == {"frames": 1}
        else:
            assert result.get("refused", "").startswith(outcome), result


# --- CA files ----------------------------------------------------------------------------------


def factory():
    return HTTPPipelineFactory(url="https://127.0.0.1:1/", pipeline_watcher=lambda *a: True,
                               on_complete=lambda p: None)  # fmt: skip


def test_a_ca_file_is_kept_as_an_absolute_path(certificate, monkeypatch):
    made = factory()
    assert made.ca_file is None
    monkeypatch.chdir(os.path.dirname(certificate[0]))
    made.ca_file = os.path.basename(certificate[0])
    assert made.ca_file == certificate[0]
    made.ca_file = None
    assert made.ca_file is None


@pytest.mark.parametrize(
    "value, error, text",
    [(b"/ca.pem", TypeError, "ca_file must be a path or None, not bytes"),
     ("{dir}/missing.pem", ValueError, "cannot be read: No such file or directory"),
     ("{dir}", ValueError, "cannot be read: Is a directory"),
     ("{dir}/key.pem", ValueError, "holds no PEM certificate"),
     ("{dir}/empty.pem", ValueError, "holds no PEM certificate")],
    ids=["bytes", "missing", "directory", "a-key", "empty"],
)  # fmt: skip
def test_a_ca_file_that_cannot_be_used_is_a_clear_error(certificate, tmp_path, value, error, text):
    (tmp_path / "key.pem").write_bytes(open(certificate[1], "rb").read())
    (tmp_path / "empty.pem").write_bytes(b"")
    made = factory()
    made.ca_file = certificate[0]
    with pytest.raises(error, match=text):
        made.ca_file = value.format(dir=tmp_path) if isinstance(value, str) else value
    assert made.ca_file == certificate[0]  # unchanged


# --- a start that runs out of time ---------------------------------------------------------------


def test_a_start_without_an_answer_says_so(main_loop):
    with streams.black_hole() as port:
        url = f"http://127.0.0.1:{port}/video"
        watch = EvidenceWatch(FailureEvidence(url))
        pipeline = HTTPPipelineFactory(url=url, pipeline_watcher=watch,
                                       on_complete=lambda p: None).build()  # fmt: skip
        try:
            assert pipeline.appsink.try_pull_sample(Gst.SECOND // 2) is None
        finally:
            pipeline.set_state(Gst.State.NULL)
            pipeline.release_resources()
    assert watch.started.is_set() and watch.evidence.cause(diagnose_within=5) is None
    assert watch.evidence.stalled() == f"no answer from 127.0.0.1:{port} yet"

"""The custom and HTTP pipeline factories: their shape, argument errors, what their initialisers
store, and the calls their builds make, in order, with fakes where the order is the point.
Real streaming is left to test_factory_streams.py."""

import inspect
import time
from types import SimpleNamespace

import pytest

import plumo.errors
import plumo.pipeline_factories.base as base
import plumo.pipeline_factories.custom as custom
import plumo.pipeline_factories.http as http
import plumo.utils.gstreamer as gstreamer
from plumo.errors import InvalidCustomPipelineError, StreamSetupError
from plumo.logger import logger
from plumo.utils.gstreamer import GLib, Gst, Pipeline

C = custom.CustomPipelineFactory
H = http.HTTPPipelineFactory

BASE_NAMES = ["_APPSINK_PROPERTIES", "_FRAMERATE_LIMIT", "_ON_COMPLETE_CALLBACK",
              "_PIPELINE_WATCHER", "BUFFER_SRC_NAME", "PipelineFactory"]  # fmt: skip
KW = {"url": "http://cam/live", "pipeline_watcher": None, "on_complete": None}
URL = "http://cam.example:8080/live?a=1&b=two#frag"
TEMPLATE = 'videotestsrc name=buffer_src ! identity name="{url}" ! appsink name=main_sink'
NO_BUFFER_SRC = ("Pipeline has no element named 'buffer_src' to attach the buffer probe to. "
                 "Frames will not be skipped")  # fmt: skip
NO_SRC_PAD = ("Element named 'buffer_src' does not have a static pad named 'src' to attach a "
              "buffer probe to")  # fmt: skip
PLAYING = ("set_state", Gst.State.PLAYING)
# A build that fails stops and releases the pipeline it made, then lets the error through.
ABANDONED = [("set_state", Gst.State.NULL), ("release_resources",)]


def invalid_format(pipeline_str):
    return (f"Invalid pipeline format: '{pipeline_str}'. Pipelines must contain a '{{url}}' "
            "portion to be filled by the source URL.")  # fmt: skip


def target_state(p):
    """The state the pipeline is in or on its way to, without waiting."""
    _, current, pending = p.get_state(0)
    return current if pending == Gst.State.VOID_PENDING else pending


def keep(bus, message, pipeline):
    return True


class MyStr(str):
    pass


@pytest.fixture
def base_init(monkeypatch):
    """Stands in for the base initialiser: records its keywords and stores a URL of its own,
    which is what the custom factory must fill in."""
    calls = []

    def init(self, **kwargs):
        calls.append(kwargs)
        self._url = f"stored:{kwargs['url']}"

    monkeypatch.setattr(base.PipelineFactory, "__init__", init)
    return calls


@pytest.fixture
def launched(monkeypatch, stopped_at_end):
    """Every pipeline the custom factory launches, real, including those of builds that raise."""

    def from_launch_string(launch, name):
        stopped_at_end.append(Pipeline.from_launch_string(launch, name))
        return stopped_at_end[-1]

    monkeypatch.setattr(custom, "Pipeline", SimpleNamespace(from_launch_string=from_launch_string))
    return stopped_at_end


class Fake:
    """Logs each method call made on it, and each attribute set, in order. A method's reply is
    its entry in `replies`, called with the arguments if callable."""

    def __init__(self, log, name, **replies):
        vars(self).update(log=log, name=name, replies=replies)

    def __getattr__(self, method):
        def call(*args, **kwargs):
            self.log.append((method,) + args + ((kwargs,) if kwargs else ()))
            reply = self.replies.get(method)
            return reply(*args, **kwargs) if callable(reply) else reply

        return call

    def __setattr__(self, name, value):
        self.log.append((name + " =", value))


def fake_pipelines(monkeypatch, log, elements=(), pads=("src",)):
    """Puts a stand-in for Pipeline in both modules, and returns the list of the Fakes it makes.
    Their get_by_name finds an element for each name in `elements`, new_element makes one, and
    elements have only the static `pads`."""

    def element(name):
        return Fake(log, name, get_static_pad=lambda pad: f"{name}.{pad}" if pad in pads else None)

    def new_pipeline(name):
        found, made = {n: element(n) for n in elements}, []

        def new_element(factory_name, **kwargs):
            made.append(element(kwargs.get("name", factory_name)))
            return made[-1]

        pipelines.append(Fake(log, name, get_by_name=found.get, new_element=new_element))
        vars(pipelines[-1]).update(found=found, made=made)
        return pipelines[-1]

    def pipeline_class(name):
        log.append(("Pipeline", name))
        return new_pipeline(name)

    def from_launch_string(launch, name):
        log.append(("from_launch_string", launch, name))
        return new_pipeline(name)

    pipelines = []
    pipeline_class.from_launch_string = from_launch_string
    for module in (custom, http):
        monkeypatch.setattr(module, "Pipeline", pipeline_class)
    return pipelines


class RecordingHTTPFactory(http.HTTPPipelineFactory):
    """Logs the decoder set-up instead of doing it; raises `error` after that if set."""

    error = None

    def __init__(self, log, **kwargs):
        self.log = log
        super().__init__(**kwargs)

    def _set_up_decoder(self, source, pad, pipeline):
        self.log.append(("_set_up_decoder", source, pad, pipeline))
        if self.error is not None:
            raise self.error
        return "discarded"


# --- shapes ---------------------------------------------------------------------------------------


URL_MASKING = ["_redact_url", "_redact_text"]


@pytest.mark.parametrize(
    "module, own_names",
    [(custom, ["Gst", "InvalidCustomPipelineError", "Pipeline", *BASE_NAMES, *URL_MASKING,
               "CustomPipelineFactory"]),
     (http, ["Gst", "Pipeline", *BASE_NAMES, *URL_MASKING, "HTTPPipelineFactory"])],
)  # fmt: skip
def test_module_namespace_in_import_order(module, own_names):
    assert [n for n in vars(module) if not n.startswith("__")] == own_names
    for name in BASE_NAMES:
        assert getattr(module, name) is getattr(base, name)
    assert module.Gst is gstreamer.Gst and module.Pipeline is gstreamer.Pipeline
    if module is custom:
        assert module.InvalidCustomPipelineError is plumo.errors.InvalidCustomPipelineError


PARAM_DOCS = [
    ":param url: The URL to connect to",
    ":param pipeline_watcher: Function to connect to the pipeline's bus",
    ":param on_complete: Called when the pipeline has been built successfully",
]
WATCH = {"pipeline_watcher": "_PIPELINE_WATCHER", "on_complete": "_ON_COMPLETE_CALLBACK"}


@pytest.mark.parametrize(
    "cls, module, doc, signature, annotations, param_docs",
    [(C, "plumo.pipeline_factories.custom", "Creates a pipeline from a pipeline string.",
      "(self, pipeline_str: 'str', *, url: 'str', pipeline_watcher: '_PIPELINE_WATCHER',"
      " on_complete: '_ON_COMPLETE_CALLBACK')",
      {"pipeline_str": "str", "url": "str", **WATCH},
      [":param pipeline_str: The custom pipeline string", *PARAM_DOCS]),
     (H, "plumo.pipeline_factories.http", "Creates a pipeline for an HTTP URL.",
      "(self, *, url: 'str', pipeline_watcher: '_PIPELINE_WATCHER',"
      " on_complete: '_ON_COMPLETE_CALLBACK')",
      {"url": "str", **WATCH}, PARAM_DOCS)],
)  # fmt: skip
def test_class_shape(cls, module, doc, signature, annotations, param_docs):
    assert cls.__bases__ == (base.PipelineFactory,) and type(cls) is type(base.PipelineFactory)
    assert cls.__module__ == module and cls.__qualname__ == cls.__name__ and cls.__doc__ == doc
    assert [n for n in vars(cls) if n in ("__init__", "build")] == ["__init__", "build"]
    assert cls.__abstractmethods__ == frozenset()
    for name in ("__init__", "build"):
        assert getattr(cls, name).__qualname__ == f"{cls.__name__}.{name}"
    assert cls.build.__doc__ is None and cls.build.__annotations__ == {"return": "Pipeline"}
    assert str(inspect.signature(cls.build)) == "(self) -> 'Pipeline'"
    init = cls.__init__
    assert list(init.__annotations__.items()) == list(annotations.items())
    assert str(inspect.signature(init)) == signature
    assert init.__doc__ == "\n" + "".join(f"        {line}\n" for line in param_docs) + " " * 8


# --- argument errors ------------------------------------------------------------------------------


def wrong_type(name, got):
    return f"Argument '{name}' has incorrect type (expected str, got {got})"


NEEDS = "__init__() needs keyword-only argument "
UNEXPECTED = "__init__() got an unexpected keyword argument 'bogus'"


@pytest.mark.parametrize(
    "call, message",
    [(lambda: C(MyStr("{url}"), **KW), wrong_type("pipeline_str", "MyStr")),
     (lambda: C("{url}", **{**KW, "url": 5}), wrong_type("url", "int")),
     (lambda: C("{url}", **{**KW, "url": MyStr("u")}), wrong_type("url", "MyStr")),
     (lambda: C(b"{url}", **{**KW, "url": 5}), wrong_type("pipeline_str", "bytes")),
     (lambda: C(**KW), "__init__() takes exactly 2 positional arguments (1 given)"),
     (lambda: C("{url}", "a", **KW), "__init__() takes exactly 2 positional arguments (3 given)"),
     (lambda: C("{url}", "a", "b", **KW),
      "__init__() takes exactly 2 positional arguments (4 given)"),
     (lambda: C("{url}", pipeline_str="{url}", **KW),
      "__init__() got multiple values for keyword argument 'pipeline_str'"),
     (lambda: C("{url}", pipeline_watcher=None, on_complete=None), NEEDS + "url"),
     (lambda: C("{url}", url="u", on_complete=None), NEEDS + "pipeline_watcher"),
     (lambda: C("{url}", url="u", pipeline_watcher=None), NEEDS + "on_complete"),
     (lambda: C("{url}", bogus=1, **KW), UNEXPECTED),
     (lambda: H("u", **KW), "__init__() takes exactly 1 positional argument (2 given)"),
     (lambda: H(**{**KW, "url": b"u"}), wrong_type("url", "bytes")),
     (lambda: H(**{**KW, "url": MyStr("u")}), wrong_type("url", "MyStr")),
     (lambda: H(pipeline_watcher=None, on_complete=None), NEEDS + "url"),
     (lambda: H(url="u", pipeline_watcher=None), NEEDS + "on_complete"),
     (lambda: H(bogus=1, **KW), UNEXPECTED)],
)  # fmt: skip
def test_init_argument_errors_come_before_the_body(base_init, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message and base_init == []


@pytest.mark.parametrize("module", [custom, http])
@pytest.mark.parametrize(
    "call, message",
    [(lambda f: f.build(1), "build() takes exactly 1 positional argument (2 given)"),
     (lambda f: f.build(x=1), "build() got an unexpected keyword argument 'x'")],
)  # fmt: skip
def test_build_argument_errors_come_before_the_body(monkeypatch, module, call, message):
    log = []
    fake_pipelines(monkeypatch, log)
    factory = C("{url}", **KW) if module is custom else RecordingHTTPFactory(log, **KW)
    with pytest.raises(TypeError) as info:
        call(factory)
    assert str(info.value) == message and log == []


# --- initialisers ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, module, own",
    [(lambda **kw: C("at {url}", **kw), custom, {"_pipeline_str": "at stored:cam"}),
     (lambda **kw: H(**kw), http, {})],
)  # fmt: skip
@pytest.mark.parametrize("watcher, on_complete", [(object(), object()), (5, "not callable")])
def test_init_calls_the_base_then_stores(base_init, monkeypatch, make, module, own, watcher,
                                         on_complete):  # fmt: skip
    limit = object()  # read from the factory's own module at call time
    monkeypatch.setattr(module, "_FRAMERATE_LIMIT", limit)
    factory = make(url="cam", pipeline_watcher=watcher, on_complete=on_complete)
    assert base_init == [{"url": "cam", "max_framerate": limit, "on_complete": on_complete}]
    assert vars(factory) == {"_url": "stored:cam", **own, "_pipeline_watcher": watcher}
    assert factory._pipeline_watcher is watcher  # the same object, not an equal one


@pytest.mark.parametrize("make, module", [(lambda **kw: C("{url}", **kw), custom),
                                          (lambda **kw: H(**kw), http)])  # fmt: skip
@pytest.mark.parametrize("url", ["http://cam/live", None])
def test_init_with_the_real_base(monkeypatch, make, module, url):
    factory = make(url=url, pipeline_watcher=print, on_complete=len)
    assert factory._url == url and factory._on_complete is len and factory._logger is logger
    assert factory._pipeline_watcher is print and factory.max_framerate is None
    # The module bound the base's limit at import: rebinding it in the base changes nothing.
    monkeypatch.setattr(base, "_FRAMERATE_LIMIT", 3)
    assert make(url=url, pipeline_watcher=None, on_complete=None).max_framerate is None
    monkeypatch.setattr(module, "_FRAMERATE_LIMIT", 5)
    assert make(url=url, pipeline_watcher=None, on_complete=None).max_framerate == 5.0


@pytest.mark.parametrize(
    "template, url, filled",
    [("{url}", "u", "u"),
     ("a {url} b {url}", "http://x/y", "a http://x/y b http://x/y"),
     ("{{url}} {url}", "u", "{url} u"),
     ("{{url}}", "u", "{url}"),
     ('uri="{url}"', None, 'uri="None"'),
     ("{url}", "{other}", "{other}")],
)  # fmt: skip
def test_custom_init_fills_the_template(template, url, filled):
    assert C(template, **{**KW, "url": url})._pipeline_str == filled
    assert C(pipeline_str=template, **{**KW, "url": url})._pipeline_str == filled


@pytest.mark.parametrize(
    "template, error, args",
    [(t, InvalidCustomPipelineError, (invalid_format(t),))
     for t in ["{ url }", "{url!r}", "{url:>5}", "{URL}", "{url", "", "x"]]
    + [(None, TypeError, ("'NoneType' object is not iterable",)),
       ("{other} {url}", KeyError, ("other",)),
       ("{0} {url}", IndexError, ("Replacement index 0 out of range for positional args tuple",)),
       ("{url} }", ValueError, ("Single '}' encountered in format string",)),
       ("{url} {url.x}", AttributeError, ("'str' object has no attribute 'x'",))],
)  # fmt: skip
def test_custom_init_errors_come_after_the_base(base_init, template, error, args):
    factory = C.__new__(C)
    with pytest.raises(error) as info:
        factory.__init__(template, **KW)
    assert info.value.args == args
    # The base ran; nothing of the factory's own was stored.
    assert len(base_init) == 1 and vars(factory) == {"_url": f"stored:{KW['url']}"}


# --- builds, with fakes ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "elements, pads, tail, error",
    [(("main_sink", "probe"), ("src",), [("get_static_pad", "src"), ("set_state", "go")], None),
     (("main_sink",), ("src",), [("warning", NO_BUFFER_SRC), ("set_state", "go")], None),
     (("main_sink", "probe"), (), [("get_static_pad", "src")], NO_SRC_PAD),
     (("probe",), ("src",), None,
      "No element with name 'main_sink' element found in custom pipeline 'at cam'")],
)  # fmt: skip
def test_custom_build_call_order(monkeypatch, elements, pads, tail, error):
    log = []
    made = fake_pipelines(monkeypatch, log, elements, pads)
    factory = C("at {url}", url="cam", pipeline_watcher="watcher", on_complete=None)
    factory._logger = SimpleNamespace(warning=lambda *args: log.append(("warning",) + args))
    factory._url = "moved"  # names the pipeline; the template was filled at construction
    # The module's names are read at each call.
    monkeypatch.setattr(custom, "_APPSINK_PROPERTIES", {"sync": True, "max-buffers": 7})
    monkeypatch.setattr(custom, "BUFFER_SRC_NAME", "probe")
    monkeypatch.setattr(custom, "Gst", SimpleNamespace(State=SimpleNamespace(PLAYING="go",
                                                                             NULL="stop")))
    if error is None:
        assert [factory.build()] == made
    else:
        with pytest.raises(InvalidCustomPipelineError) as info:
            factory.build()
        assert info.value.args == (error,)
    (p,) = made
    expected = [("from_launch_string", "at cam", "moved"), ("add_bus_watch", "watcher", p),
                ("get_by_name", "main_sink")]  # fmt: skip
    if tail is not None:
        expected += [("set_property", "sync", True), ("set_property", "max-buffers", 7),
                     ("appsink =", p.found["main_sink"]), ("get_by_name", "probe"),
                     *tail]  # fmt: skip
    if error is not None:
        expected += [("set_state", "stop"), ("release_resources",)]
    assert log == expected


@pytest.mark.parametrize(
    "pads, pad, error",
    [(("src",), "src_here.src", None), ((), None, None),
     (("src",), "src_here.src", StreamSetupError("no decoder"))],
)  # fmt: skip
def test_http_build_call_order(monkeypatch, pads, pad, error):
    log = []
    made = fake_pipelines(monkeypatch, log, pads=pads)
    factory = RecordingHTTPFactory(log, url=URL, pipeline_watcher="watcher", on_complete=None)
    factory.error = error
    properties = {"sync": True}
    monkeypatch.setattr(http, "_APPSINK_PROPERTIES", properties)
    monkeypatch.setattr(http, "BUFFER_SRC_NAME", "src_here")
    if error is None:
        assert [factory.build()] == made
    else:
        with pytest.raises(StreamSetupError) as info:
            factory.build()
        assert info.value is error
    (p,) = made
    sink, source = p.made
    assert log == [
        ("Pipeline", URL), ("add_bus_watch", "watcher", p),
        ("new_element", "appsink", {"properties": properties}), ("appsink =", sink),
        ("new_element", "souphttpsrc", {"properties": {"location": URL}, "name": "src_here"}),
        ("get_static_pad", "src"), ("_set_up_decoder", source, pad, p),
    ] + ([PLAYING] if error is None else ABANDONED)  # fmt: skip


class Refused(Exception):
    pass


@pytest.mark.parametrize(
    "template, elements, pads",
    [("no placeholder", (), ("src",)),  # at construction
     ("{url}", ("buffer_src",), ("src",)),  # no main_sink
     ("{url}", ("main_sink", "buffer_src"), ())],  # buffer_src without a src pad
)  # fmt: skip
def test_custom_raises_the_module_error_class_of_the_moment(monkeypatch, template, elements, pads):
    fake_pipelines(monkeypatch, [], elements, pads)
    monkeypatch.setattr(custom, "InvalidCustomPipelineError", Refused)
    with pytest.raises(Refused):
        C(template, **KW).build()


@pytest.mark.parametrize(
    "module, name",
    [(custom, "_FRAMERATE_LIMIT"), (custom, "InvalidCustomPipelineError"), (custom, "Pipeline"),
     (custom, "_APPSINK_PROPERTIES"), (custom, "BUFFER_SRC_NAME"), (custom, "Gst"),
     (http, "_FRAMERATE_LIMIT"), (http, "Pipeline"), (http, "_APPSINK_PROPERTIES"),
     (http, "BUFFER_SRC_NAME"), (http, "Gst")],
)  # fmt: skip
def test_a_deleted_module_attribute_is_a_name_error(monkeypatch, module, name):
    fake_pipelines(monkeypatch, [], ("main_sink", "buffer_src"))
    monkeypatch.delattr(module, name)
    template = "no placeholder" if name == "InvalidCustomPipelineError" else "{url}"
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        (C(template, **KW) if module is custom else RecordingHTTPFactory([], **KW)).build()


# --- builds, real ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "template, warnings",
    [(TEMPLATE, []),
     ('videotestsrc ! fakesink name="{url}" ( name=inner appsink name=main_sink )',
      [(NO_BUFFER_SRC,)])],
)  # fmt: skip
def test_custom_build(launched, template, warnings):
    seen, logged = [], []

    def watch(bus, message, pipeline):
        seen.append((message.type, pipeline))
        return True

    factory = C(template, url=URL, pipeline_watcher=watch, on_complete=None)
    factory._logger = SimpleNamespace(warning=lambda *args: logged.append(args))
    built = [factory.build(), factory.build()]
    assert built == launched and built[0] is not built[1] and logged == warnings * 2
    for p in built:
        assert type(p) is Pipeline and p.get_name() == URL and len(p.destructors) == 1
        assert p.get_by_name(URL) is not None  # the URL filled into the template
        assert p.appsink is p.get_by_name("main_sink")  # found inside a bin too
        for name, value in base._APPSINK_PROPERTIES.items():
            assert p.appsink.get_property(name) == value
        assert target_state(p) == Gst.State.PLAYING
        p.get_bus().post(Gst.Message.new_application(p, Gst.Structure.new_empty("ping")))
    # Dispatched here, or by the main loop's thread where an earlier test started one.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if all((Gst.MessageType.APPLICATION, p) in seen for p in built):
            break
        if not GLib.MainContext.default().iteration(False):
            time.sleep(0.001)
    assert all((Gst.MessageType.APPLICATION, p) in seen for p in built)


@pytest.mark.parametrize(
    "template, error, message",
    [('videotestsrc name=buffer_src ! identity name="{url}" ! fakesink name=main_sink', TypeError,
      "object of type `GstFakeSink' does not have property `max-buffers'"),
     ('videotestsrc name=buffer_src ! identity name="{url}" ! appsink name=main',
      InvalidCustomPipelineError,
      "No element with name 'main_sink' element found in custom pipeline "
      f"'videotestsrc name=buffer_src ! identity name=\"{URL}\" ! appsink name=main'"),
     ('videotestsrc name="{url}" ! decodebin name=buffer_src ! appsink name=main_sink',
      InvalidCustomPipelineError, NO_SRC_PAD),
     ('filesrc location="{url}" ! qtdemux name=buffer_src ! appsink name=main_sink',
      InvalidCustomPipelineError, NO_SRC_PAD),
     ('filesrc location="{url}" ! matroskademux name=buffer_src ! appsink name=main_sink',
      InvalidCustomPipelineError, NO_SRC_PAD)],
)  # fmt: skip
def test_custom_build_errors_leave_the_pipeline_stopped(launched, template, error, message):
    with pytest.raises(error) as info:
        C(template, url=URL, pipeline_watcher=keep, on_complete=None).build()
    assert str(info.value) == message
    (p,) = launched
    assert target_state(p) == Gst.State.NULL
    if message == NO_SRC_PAD:  # found after the appsink was set
        assert p.appsink is p.get_by_name("main_sink")
    else:
        with pytest.raises(StreamSetupError, match="appsink has not been set"):
            p.appsink


def test_http_build(stopped_at_end):
    # new_element starts the source as it adds it, before the decoder set-up: stop it there, as
    # the real set-up does, and keep it stopped. The URL is a closed local port, so a request
    # that gets out before the stop is refused at once.
    url = "http://127.0.0.1:9/live?a=1&b=two"

    class Idle(RecordingHTTPFactory):
        def _set_up_decoder(self, source, pad, pipeline):
            stopped_at_end.append(pipeline)
            source.set_state(Gst.State.NULL)
            source.set_locked_state(True)
            return super()._set_up_decoder(source, pad, pipeline)

    log = []
    p = Idle(log, url=url, pipeline_watcher=keep, on_complete=None).build()
    assert stopped_at_end == [p] and type(p) is Pipeline and p.get_name() == url
    source = p.get_by_name("buffer_src")
    assert source.get_factory().get_name() == "souphttpsrc"
    assert source.get_property("location") == url
    assert log == [("_set_up_decoder", source, source.get_static_pad("src"), p)]
    sinks = [e for e in p.iterate_elements() if e.get_factory().get_name() == "appsink"]
    assert len(list(p.iterate_elements())) == 2 and sinks == [p.appsink]
    for name, value in base._APPSINK_PROPERTIES.items():
        assert p.appsink.get_property(name) == value
    assert len(p.destructors) == 1 and target_state(p) == Gst.State.PLAYING


# --- what a failed build leaves, and URLs that would rewrite a template ---------------------------


class Exploding(http.HTTPPipelineFactory):
    def _set_up_decoder(self, source, pad, pipeline):
        raise StreamSetupError("no decoder")


WATCHED = {**KW, "pipeline_watcher": print}


@pytest.mark.parametrize(
    "make, error",
    [(lambda: C("videotestsrc ! fakesink name={url}", **WATCHED), InvalidCustomPipelineError),
     (lambda: C("videotestsrc name=buffer_src ! fakesink name=main_sink{url}",
                **{**WATCHED, "url": ""}), TypeError),
     (lambda: C("fakesrc ! decodebin name=buffer_src ! appsink name=main_sink{url}",
                **{**WATCHED, "url": ""}), InvalidCustomPipelineError),
     (lambda: Exploding(url="http://127.0.0.1:9/", pipeline_watcher=print, on_complete=None),
      StreamSetupError)],
)  # fmt: skip
def test_a_failed_build_stops_and_releases_its_pipeline(monkeypatch, make, error):
    import gc
    import weakref

    made = []
    for module in (custom, http):
        original = module.Pipeline

        class Spy(original):
            @staticmethod
            def from_launch_string(launch, name):
                made.append(original.from_launch_string(launch, name))
                return made[-1]

            def __init__(self, name):
                super().__init__(name)
                made.append(self)

        monkeypatch.setattr(module, "Pipeline", Spy)
    factory = make()
    with pytest.raises(error):
        factory.build()
    (pipeline,) = made
    made.clear()
    assert pipeline.get_state(0)[1] == Gst.State.NULL and pipeline.destructors == []
    assert all(e.get_state(0)[1] == Gst.State.NULL for e in pipeline.iterate_recurse())
    # Nothing holds it any more (the bus watch did).
    ref = weakref.ref(pipeline)
    del pipeline
    gc.collect()
    assert ref() is None


def test_an_error_while_abandoning_a_build_replaces_the_first(monkeypatch):
    log = []
    fake_pipelines(monkeypatch, log)
    stuck = RuntimeError("will not stop")

    def set_state(state):
        if state == Gst.State.NULL:
            raise stuck

    factory = RecordingHTTPFactory(log, **KW)
    factory.error = StreamSetupError("no decoder")
    monkeypatch.setattr(http, "Pipeline", lambda name: Fake(log, name, set_state=set_state,
                                                            new_element=lambda *a, **k: Fake(log, "e")))  # fmt: skip
    with pytest.raises(RuntimeError) as info:
        factory.build()
    assert info.value is stuck and info.value.__context__ is factory.error


@pytest.mark.parametrize(
    "url",
    ['x" ! filesink location="/tmp/out', "a b", "a\tb", "a\nb", "it's", "back\\slash", "nul\x00",
     "bell\x07"],
)  # fmt: skip
def test_custom_refuses_urls_that_would_rewrite_the_template(base_init, url):
    factory = C.__new__(C)
    with pytest.raises(ValueError, match="cannot be filled into a pipeline string") as info:
        factory.__init__('souphttpsrc location="{url}" ! appsink name=main_sink',
                         **{**KW, "url": url})  # fmt: skip
    assert repr(f"stored:{url}") in str(info.value)
    assert not hasattr(factory, "_pipeline_str")


@pytest.mark.parametrize("url", ["http://cam/a!b", "rtsp://u:p@cam:554/x?y=1&z=%20", "http://kamera/é"])
def test_custom_fills_in_urls_with_any_other_characters(url):
    assert C("location={url}", **{**KW, "url": url})._pipeline_str == f"location={url}"


SECRET_URL = "http://viewer:s3cret@127.0.0.1:9/live?token=abc"


@pytest.mark.parametrize("kind", ["http", "custom"])
def test_credentials_stay_out_of_the_pipeline_name(stopped_at_end, kind):
    # GStreamer quotes a pipeline's name in its messages (element paths in debug strings).
    if kind == "http":
        factory = H(url=SECRET_URL, pipeline_watcher=keep, on_complete=None)
    else:
        factory = C("souphttpsrc name=src location={url} ! fakesink async=false appsink name=main_sink",
                    url=SECRET_URL, pipeline_watcher=keep, on_complete=None)  # fmt: skip
    p = factory.build()
    stopped_at_end.append(p)
    assert p.get_name() == "http://viewer:***@127.0.0.1:9/live?token=***"
    assert p.get_by_name("buffer_src" if kind == "http" else "src").get_property(
        "location") == SECRET_URL  # fmt: skip


@pytest.mark.parametrize(
    "template, url",
    [("souphttpsrc location={url} ! appsink name=main_sink", 'http://u:s3cret@h/x"'),
     ("souphttpsrc location={url} ! appsink name=other", "http://u:s3cret@h/x")],
)  # fmt: skip
def test_credentials_stay_out_of_the_custom_factorys_errors(stopped_at_end, template, url):
    with pytest.raises((ValueError, InvalidCustomPipelineError)) as info:
        C(template, url=url, pipeline_watcher=keep, on_complete=None).build()
    assert "s3cret" not in str(info.value) and "u:***@h" in str(info.value)

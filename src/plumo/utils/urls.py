"""Showing URLs without their secrets.

A camera's URL often carries its credentials (`http://admin:secret@camera/video`, or
`?user=admin&pwd=secret`). The source element needs them; nothing a person may read does. Every
message, repr, log record and summary that shows a URL shows `redact_url(url)`, and text that
came from elsewhere (GStreamer's debug strings, which quote the URL as given) goes through
`redact_text` first.
"""

import re
from typing import List
from urllib.parse import parse_qsl, unquote, urlsplit

MASK = "***"

# Query parameters that carry a secret, as cameras and streaming services name them.
_SECRET_QUERY_KEYS = frozenset(
    {"password", "passwd", "pass", "pwd", "pw", "secret", "token", "access_token", "auth",
     "authorization", "key", "api_key", "apikey", "sig", "signature", "credentials"}  # fmt: skip
)

# What may stand on either side of a secret inside a URL, or of a URL inside other text.
_BEFORE = r"(?<=[:=])"
_AFTER = r"(?=$|[@&#/;,)\]\s'\"])"


def url_secrets(url: str) -> List[str]:
    """The secrets `url` holds: the password of its user information, and the values of query
    parameters that name a secret, each as written and as decoded."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return []
    found = []
    netloc = parts.netloc
    userinfo, at, _ = netloc.rpartition("@")
    if at and ":" in userinfo:
        found.append(userinfo.partition(":")[2])
    for key, value in parse_qsl(parts.query, keep_blank_values=False):
        if key.lower() in _SECRET_QUERY_KEYS:
            found.append(value)
            raw = re.search(rf"(?:^|&){re.escape(key)}=([^&]*)", parts.query)
            if raw:
                found.append(raw.group(1))
    secrets = set()
    for secret in found:
        if secret:
            secrets.add(secret)
            secrets.add(unquote(secret))
    # The longest first, so that a secret that contains another is masked whole.
    return sorted((s for s in secrets if s and s != MASK), key=len, reverse=True)


def redact_text(text: str, url: str) -> str:
    """`text` with every secret of `url` replaced by "***" wherever it stands as a URL's password
    or a parameter's value (also inside GStreamer's escaped element paths, `user\\:secret@`)."""
    for secret in url_secrets(url):
        text = re.sub(_BEFORE + re.escape(secret) + _AFTER, MASK, text)
    return text


def redact_url(url: str) -> str:
    """`url` as it may be shown: `http://user:***@camera/video?pwd=***`."""
    return redact_text(url, url)

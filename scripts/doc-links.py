#!/usr/bin/env python3
"""Follows every link of a documentation tree twice: in the folder, as a
static server would serve it, and in its package through `ambrel serve`, as
a browser would (the index's ticket, the document's own origin, cookies per
host). Prints what each walk reached and the links that work in the folder
but fail through the server.

doc-links.py FOLDER START PORT TOKEN_URL PACKAGE_PATH
"""
import html.parser
import http.client
import os
import posixpath
import re
import sys
import urllib.parse
from collections import deque

URL_ATTRIBUTES = {"href", "src", "action", "poster", "data", "cite", "background"}
CSS_URL = re.compile(r"""url\(\s*(?:"([^"]*)"|'([^']*)'|([^)\s]*))\s*\)|@import\s+(?:"([^"]*)"|'([^']*)')""")


class References(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.urls = []
        self.in_style = False

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if value is None:
                continue
            if name in URL_ATTRIBUTES:
                self.urls.append(value.strip())
            elif name == "srcset":
                for candidate in value.split(","):
                    parts = candidate.strip().split()
                    if parts:
                        self.urls.append(parts[0])
            elif name == "style":
                self.urls.extend(css_urls(value))
        self.in_style = tag == "style"

    def handle_endtag(self, tag):
        self.in_style = False

    def handle_data(self, data):
        if self.in_style:
            self.urls.extend(css_urls(data))


def css_urls(text):
    return [next(g for g in m.groups() if g is not None) for m in CSS_URL.finditer(text)]


def references(path, body):
    text = body.decode("utf-8", "replace")
    if path.endswith(".css"):
        return css_urls(text)
    if path.endswith((".html", ".htm", ".xhtml")):
        parser = References()
        parser.feed(text)
        return parser.urls
    return []


def relative_target(document, url):
    """The path that a relative URL names from `document`, or None."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme or parts.netloc or not parts.path or parts.path.startswith("/"):
        return None
    path = urllib.parse.unquote(parts.path)
    joined = posixpath.normpath(posixpath.join(posixpath.dirname(document), path))
    if joined.startswith(".."):
        return None
    if path.endswith("/"):
        joined += "/index.html"
    return joined


def walk(start, fetch):
    """Breadth first from `start`; (pages reached, links tried, failures)."""
    seen = {start}
    waiting = deque([start])
    links = 0
    failures = []
    reached = 0
    while waiting:
        document = waiting.popleft()
        body = fetch(document)
        if body is None:
            continue
        reached += 1
        for url in references(document, body):
            target = relative_target(document, url)
            if target is None:
                continue
            links += 1
            if target in seen:
                continue
            seen.add(target)
            if fetch(target) is None:
                failures.append((document, url))
            else:
                waiting.append(target)
    return reached, links, failures


class Browser:
    """Requests as a browser makes them: every connection to 127.0.0.1, the
    Host header naming the origin, cookies kept per host, redirects followed."""

    def __init__(self, port):
        self.port = port
        self.cookies = {}
        self.host_of_package = None

    def request(self, host, target):
        for _ in range(8):
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            headers = {"Host": host, "Accept": "text/html,*/*"}
            if host in self.cookies:
                headers["Cookie"] = "; ".join(self.cookies[host].values())
            connection.request("GET", target, headers=headers)
            answer = connection.getresponse()
            body = answer.read()
            for name, value in answer.getheaders():
                if name.lower() == "set-cookie":
                    pair = value.split(";", 1)[0]
                    self.cookies.setdefault(host, {})[pair.split("=", 1)[0]] = pair
            connection.close()
            if answer.status in (301, 302, 303, 307, 308):
                location = urllib.parse.urlsplit(answer.getheader("Location"))
                if location.netloc:
                    host = location.netloc
                target = location.path + ("?" + location.query if location.query else "")
                continue
            return answer.status, host, body
        return 0, host, b""


def main():
    folder, start, port, token_url, package = sys.argv[1:6]
    index_host = "127.0.0.1:" + port

    def from_folder(path):
        file = os.path.join(folder, path)
        if not os.path.isfile(file):
            return None
        with open(file, "rb") as f:
            return f.read()

    browser = Browser(int(port))
    browser.request(index_host, urllib.parse.urlsplit(token_url).path + "?" +
                    urllib.parse.urlsplit(token_url).query)
    hosts = {"current": index_host}

    def through_server(path):
        target = "/" + package + "/" + urllib.parse.quote(path)
        status, host, body = browser.request(hosts["current"], target)
        if status != 200:
            return None
        hosts["current"] = host
        return body

    folder_reached, folder_links, folder_failures = walk(start, from_folder)
    served_reached, served_links, served_failures = walk(start, through_server)
    print(f"folder: {folder_reached} pages reached, {folder_links} links, "
          f"{len(folder_failures)} broken")
    print(f"served: {served_reached} pages reached, {served_links} links, "
          f"{len(served_failures)} broken")
    broken_in_folder = {url for _, url in folder_failures}
    only_served = [(d, u) for d, u in served_failures if u not in broken_in_folder]
    print(f"links that work in the folder but fail through the server: {len(only_served)}")
    for document, url in only_served[:20]:
        print(f"  {document}: {url}")
    return 0 if not only_served and served_reached >= folder_reached else 1


if __name__ == "__main__":
    sys.exit(main())

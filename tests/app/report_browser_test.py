#!/usr/bin/env python3
"""The HTML report of avi2zeb, opened by a real browser.

Makes WebM (VP8) videos that Chromium plays, adds a film with the real
avi2zeb and searches a video that holds part of it with --report, then opens
the report in headless Chromium through Selenium: the players open at the
first matched moment (the media fragment of their file: URL), a click on a
range's time plays the searched video and the film from that range's start
(each within one frame of the moment the JSON of the same search gives), and
the films without intersection are folded away.

Usage: report_browser_test.py AVI2ZEB SAMPLES_FOLDER
Exits 77 (skipped) with the reason when the browser or its driver is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

FPS = 25
FRAME = 1.0 / FPS


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(77)


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM:
    skip("no chromium to open the report (Debian package chromium)")
if not DRIVER:
    skip("no chromedriver to drive chromium (Debian package chromium-driver)")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("no Selenium (Debian package python3-selenium)")
try:
    import cv2
except ImportError:
    skip("no OpenCV for Python to make the videos (Debian package python3-opencv)")


def slide_video(path, pictures, samples, frames_each=FPS):
    """A WebM slide show: each picture held for a second, drifting a little
    from frame to frame so that consecutive frames differ."""
    width, height = 320, 240
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"VP80"), FPS, (width, height))
    if not writer.isOpened():
        fail("cannot write " + path)
    for name in pictures:
        picture = cv2.imread(os.path.join(samples, name), cv2.IMREAD_COLOR)
        if picture is None:
            fail("cannot read the sample " + name)
        big = cv2.resize(picture, (width + 16, height + 12), interpolation=cv2.INTER_AREA)
        for k in range(frames_each):
            dx, dy = k % 8, (k // 2) % 6
            writer.write(big[dy:dy + height, dx:dx + width].copy())
    writer.release()


def run(program, *arguments):
    result = subprocess.run([program, *arguments], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        fail("avi2zeb %s: exit %d\n%s%s" % (" ".join(arguments), result.returncode,
                                             result.stdout, result.stderr))
    return result.stdout


def main():
    if len(sys.argv) != 3:
        fail("usage: report_browser_test.py AVI2ZEB SAMPLES_FOLDER")
    program, samples = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="avi2zeb-report-")
    try:
        check(program, samples, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")


def check(program, samples, work):
    # Names a URL must encode: a space, an ampersand, a hash.
    videos = os.path.join(work, "videos & clips #1")
    os.makedirs(videos)
    film = os.path.join(videos, "the film.webm")
    other = os.path.join(videos, "other.webm")
    query = os.path.join(work, "query.webm")
    slide_video(film, ["baboon.jpg", "fruits.jpg", "building.jpg"], samples)
    slide_video(other, ["starry_night.jpg", "sudoku.png", "smarties.png"], samples)
    # Two seconds of other pictures, then the film's second and third
    # pictures: the video's 0:02 is the film's 0:01.
    slide_video(query, ["apple.jpg", "board.jpg", "fruits.jpg", "building.jpg"], samples)
    data = os.path.join(work, "index", "current.dat")
    os.makedirs(os.path.dirname(data))
    run(program, "--data", data, "-q", "add", film, other)
    report = os.path.join(work, "report.html")
    results = json.loads(run(program, "--data", data, "-q", "--json", "--report", report,
                             "search", query))
    films = results["searches"][0]["films"]
    matched = [f for f in films if f["matched_frames"] > 0]
    if len(matched) != 1 or not matched[0]["ranges"]:
        fail("the search did not find the film: " + json.dumps(films))
    first = matched[0]["ranges"][0]
    source_at = first["source_start_ms"] / 1000.0
    film_at = first["film_start_ms"] / 1000.0
    if abs((source_at - film_at) - 1.0) > 0.5:
        fail("the range does not place the film a second later: %s" % json.dumps(first))

    page = open(report, encoding="utf-8").read()
    for path in (query, film):
        url = "file://" + urllib.parse.quote(path)
        if url not in page:
            fail("the report does not play " + url)

    profile = os.path.join(work, "profile")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1200,1000"):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
    try:
        browse(browser, report, source_at, film_at)
    finally:
        browser.quit()


def browse(browser, report, source_at, film_at):
    browser.get("file://" + urllib.parse.quote(report))
    wait = WebDriverWait(browser, 60, poll_frequency=0.05)
    block = ".film"
    players = "document.querySelectorAll('%s video')" % block

    # Both players load their file and stand at the first matched moment.
    def settled(_):
        return browser.execute_script(
            "var v = %s; return v.length == 2 && Array.prototype.every.call(v, function (p) {"
            " return p.error == null && p.readyState >= 2 && !p.seeking; });" % players)
    try:
        wait.until(settled)
    except Exception:
        state = browser.execute_script(
            "return Array.prototype.map.call(%s, function (p) { return [p.currentSrc, "
            "p.readyState, p.error && p.error.message]; });" % players)
        fail("the players do not load their videos: %s" % state)
    start = browser.execute_script(
        "return [document.querySelector('%s video.source').currentTime,"
        " document.querySelector('%s video.film').currentTime];" % (block, block))
    if abs(start[0] - source_at) > FRAME or abs(start[1] - film_at) > FRAME:
        fail("the players open at %s, not at %.3f and %.3f" % (start, source_at, film_at))

    # Elsewhere first, so that the click has to move them; slowed down, so
    # that the time a busy machine takes to tell of the seek's end moves
    # them little.
    browser.execute_script(
        "%s.forEach(function (p) { p.playbackRate = 0.0625; p.currentTime = 0; });" % players)
    wait.until(lambda _: browser.execute_script(
        "return Array.prototype.every.call(%s, function (p) {"
        " return !p.seeking && p.currentTime == 0; });" % players))
    # Each player, when the click's seek is done: where it stands and
    # whether the click set it playing (then it is paused to be read).
    browser.execute_script(
        "window.landed = {}; %s.forEach(function (p) {"
        " p.addEventListener('seeked', function () {"
        "  window.landed[p.className] = {time: p.currentTime, playing: !p.paused,"
        "                                ready: p.readyState};"
        "  p.pause(); }, {once: true}); });" % players)
    link = browser.find_element(By.CSS_SELECTOR, block + " .pair a.seek")
    link.click()
    try:
        wait.until(lambda _: browser.execute_script(
            "return Object.keys(window.landed).length == 2;"))
    except Exception:
        fail("the click did not move both players: %s"
             % browser.execute_script("return window.landed;"))
    landed = browser.execute_script("return window.landed;")
    for name, expected in (("source", source_at), ("film", film_at)):
        got = landed[name]
        if abs(got["time"] - expected) > FRAME:
            fail("the %s player stands at %.3f s after the click, not at %.3f s"
                 % (name, got["time"], expected))
        if not got["playing"] or got["ready"] < 2:
            fail("the click did not play the %s: %s" % (name, got))

    # The summary leads, and the film without intersection is folded away.
    summary = browser.find_element(By.CSS_SELECTOR, "section.summary").text
    for text in ("Searched videos", "Films found", "1 of 2 stored films", "Total matched time"):
        if text not in summary:
            fail("the summary lacks %r: %s" % (text, summary))
    folded = browser.find_element(By.CSS_SELECTOR, "details.none")
    listed = folded.find_element(By.TAG_NAME, "p")
    if folded.get_attribute("open") is not None or listed.is_displayed():
        fail("the films without intersection are not folded away")
    folded.find_element(By.TAG_NAME, "summary").click()
    if not listed.is_displayed() or "other" not in listed.text:
        fail("the folded list does not name the other film")


if __name__ == "__main__":
    main()

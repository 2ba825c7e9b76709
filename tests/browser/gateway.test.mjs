// A headless browser (Chromium, or Firefox through WebDriver BiDi when
// BROWSER=firefox) browses the fixture hole through the gateway: what a
// person would see and do, that nothing a server sends runs, and that
// axe-core finds nothing in the way of a reader using assistive means.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';
import path from 'node:path';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const gateway = process.env.GATEWAY;
const gopherPort = process.env.GOPHER_PORT;
const hole = `${gateway}/127.0.0.1:${gopherPort}`;
const firefox = process.env.BROWSER === 'firefox';
const axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let browser, page;
const dialogs = [];

// What any script of a server's would set.
async function nothingRan() {
  const marks = await page.evaluate(() => ({
    pwned: typeof window.pwned,
    title: document.title,
    // A sandboxed document has no cookies to read at all.
    cookie: (() => { try { return document.cookie; } catch { return ''; } })(),
  }));
  assert.equal(marks.pwned, 'undefined', `a script ran on ${page.url()}`);
  assert.notEqual(marks.title, 'pwned');
  assert.equal(marks.cookie, '');
  assert.deepEqual(dialogs, []);
}

async function go(url) {
  const response = await page.goto(url, { waitUntil: 'load' });
  assert.ok(response, url);
  assert.equal(response.headers()['set-cookie'], undefined);
  return response;
}

before(async () => {
  if (firefox) {
    browser = await puppeteer.launch({
      browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true,
      userDataDir: process.env.PROFILE,
      // Nothing of its own goes out: no updates, reports or lookups.
      extraPrefsFirefox: {
        'network.dns.disablePrefetch': true, 'app.update.enabled': false,
        'datareporting.policy.dataSubmissionEnabled': false,
        'toolkit.telemetry.enabled': false, 'network.captive-portal-service.enabled': false,
        'browser.safebrowsing.malware.enabled': false, 'browser.safebrowsing.phishing.enabled': false,
      },
    });
  } else {
    const args = [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update',
      '--disable-sync', `--user-data-dir=${process.env.PROFILE}`,
    ];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium', headless: true, args,
    });
  }
  page = await browser.newPage();
  await page.setViewport({ width: 900, height: 620 });
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
});

after(async () => { if (browser) await browser.close(); });

test('the start page takes a gopher URI in its address box', async () => {
  const response = await go(`${gateway}/`);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /default-src 'none'/);
  await page.$eval('input[name=uri]', (el) => { el.value = ''; });
  await page.type('input[name=uri]', `gopher://127.0.0.1:${gopherPort}/1/`);
  await Promise.all([page.waitForNavigation(), page.click('form.go button')]);
  assert.equal(page.url(), `${hole}/1/`);  // the menu "/", as the URI says
  await page.waitForSelector('pre.menu');
  await nothingRan();
});

test('a menu shows its lines, links and forms, and runs nothing', async () => {
  const response = await go(`${hole}/1/`);
  assert.equal(response.status(), 200);
  const menu = await page.$eval('pre.menu', (el) => el.textContent);
  assert.match(menu, / {2}\/\\_\/\\ {4}a cat, in ASCII/);
  assert.match(menu, /<script>window\.pwned=1/);  // shown as text
  assert.match(menu, /"><img src=x onerror=/);
  const links = await page.$$eval('a[href]', (as) => as.map((a) => a.href));
  for (const href of links) assert.match(href, /^https?:/, href);
  assert.ok(links.includes(`${hole}/0/readme.txt`), links.join('\n'));
  assert.equal(await page.$$eval('pre.menu img', (i) => i.length), 0);
  await nothingRan();
  if (process.env.SHOTS && !firefox) {
    await page.screenshot({ path: path.join(process.env.SHOTS, 'gateway-menu.png') });
  }
});

test('a text file reads as text, Latin-1 shown as letters', async () => {
  await go(`${hole}/1/`);
  await Promise.all([page.waitForNavigation(), page.click(`a[href$="/0/readme.txt"]`)]);
  const text = await page.evaluate(() => document.body.innerText);
  assert.match(text, /café crème brûlée/);
  await nothingRan();
});

test('an image displays', async () => {
  await go(`${hole}/1/`);
  const response = await Promise.all([
    page.waitForNavigation(), page.click(`a[href$="/I/cat.png"]`),
  ]).then(([r]) => r);
  assert.equal(response.headers()['content-type'], 'image/png');
  const size = await page.$eval('img', (img) => [img.complete, img.naturalWidth, img.naturalHeight]);
  assert.deepEqual(size, [true, 48, 32]);
});

test('a search goes out through its form', async () => {
  await go(`${hole}/1/`);
  await page.type('form.s input[name=q]', 'kittens <b>bold</b>');
  await Promise.all([page.waitForNavigation(), page.click('form.s button')]);
  assert.match(page.url(), /\/7\/cgi-bin\/find\?q=kittens/);
  const menu = await page.$eval('pre.menu', (el) => el.textContent);
  assert.match(menu, /You searched for: kittens <b>bold<\/b>/);
  assert.equal(await page.$$eval('pre.menu b', (b) => b.length), 0);
  await nothingRan();
});

test("a search's own page is named by its menu's description", async () => {
  await go(`${hole}/1/`);
  await Promise.all([page.waitForNavigation(), page.click('form.s a')]);
  assert.equal(await page.$eval('h1', (h) => h.textContent), 'Search the hole');
  await go(`${hole}/7/cgi-bin/find`);
  assert.equal(await page.$eval('h1', (h) => h.textContent), '/cgi-bin/find');
});

test('a URL: link leads to its web address; other schemes are text', async () => {
  await go(`${hole}/1/`);
  const web = await page.$eval('a.w', (a) => a.href);
  assert.equal(web, `${gateway}/`);
  assert.equal(await page.$$eval('a[href^="javascript:"]', (a) => a.length), 0);
  const shown = await page.$eval('pre.menu', (el) => el.textContent);
  assert.match(shown, /Click me javascript:window\.pwned=1/);
  await Promise.all([page.waitForNavigation(), page.click('a.w')]);
  assert.equal(page.url(), `${gateway}/`);
});

test('a served HTML file is sandboxed: its script does not run', async () => {
  const response = await go(`${hole}/h/evil.html`);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /sandbox/);
  assert.equal(await page.$eval('#static', (p) => p.textContent), 'a served page');
  await nothingRan();
  assert.equal(await page.title(), 'evil');
});

test('errors are pages with their status', async () => {
  const cases = [
    [`${gateway}/127.0.0.1:${process.env.CLOSED_PORT}/1/`, 502, /connection refused/],
    [`${gateway}/127.0.0.1:${process.env.FORBIDDEN_PORT}/1/`, 403, /not open through this gateway/],
    [`${gateway}/-/nothing`, 400, /no item has this path/],
  ];
  for (const [url, status, message] of cases) {
    const response = await go(url);
    assert.equal(response.status(), status, url);
    const h1 = await page.$eval('h1', (h) => h.textContent);
    assert.match(h1, new RegExp(`^${status} `));
    assert.match(await page.$eval('p.e', (p) => p.textContent), message);
    await nothingRan();
  }
});

// What a phone shows: the page fits its width at a scale of 1, and what is
// wider (a menu's long lines) scrolls inside its own block.
async function fits(width) {
  return page.evaluate((w) => {
    const doc = document.documentElement;
    const pre = document.querySelector('pre');
    const input = document.querySelector('input[name=uri]');
    return {
      page: doc.scrollWidth <= w,
      scale: window.visualViewport.scale,
      input: input.getBoundingClientRect().right <= w,
      pre: pre ? pre.getBoundingClientRect().right <= w : true,
      font: pre ? parseFloat(getComputedStyle(pre).fontSize) : 16,
    };
  }, width);
}

test('at 390 px every page fits without zooming out, and nothing is clipped', async () => {
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  try {
    for (const url of [`${gateway}/`, `${hole}/1/`, `${hole}/0/readme.txt`,
      `${hole}/7/cgi-bin/find`, `${gateway}/-/nothing`]) {
      await go(url);
      const got = await fits(390);
      assert.deepEqual(got, { page: true, scale: 1, input: true, pre: true, font: got.font }, url);
      assert.ok(got.font >= 12, `${url}: ${got.font}px`);
    }
    // The menu's widest line is reachable by scrolling its block.
    await go(`${hole}/1/`);
    const scrolls = await page.$eval('pre.menu', (el) =>
      getComputedStyle(el).overflowX === 'auto' && el.scrollWidth >= el.clientWidth);
    assert.ok(scrolls);
  } finally {
    await page.setViewport({ width: 900, height: 620 });
  }
});

test('a text file is shown in the gateway\'s page, with its raw bytes a link away', async () => {
  const response = await go(`${hole}/0/readme.txt`);
  assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
  assert.equal(await page.$eval('input[name=uri]', (i) => i.value),
    `gopher://127.0.0.1:${gopherPort}/0/readme.txt`);
  assert.match(await page.$eval('pre.text', (p) => p.textContent), /café crème brûlée/);
  const up = await page.$eval('nav.item a', (a) => a.href);
  assert.equal(up, `${hole}/1`);
  const raw = await Promise.all([
    page.waitForNavigation(), page.click('nav.item a[href$="?raw"]'),
  ]).then(([r]) => r);
  assert.equal(raw.headers()['content-type'], 'text/plain; charset=utf-8');
  await nothingRan();
});

test('dark mode follows the system\'s scheme', { skip: firefox && 'the scheme is emulated through CDP alone' }, async () => {
  const background = () => page.evaluate(() => {
    const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\d+/g).map(Number);
    return (r + g + b) / 3;
  });
  await go(`${hole}/1/`);
  assert.ok(await background() > 200);
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  try {
    await go(`${hole}/1/`);
    assert.ok(await background() < 50);
  } finally {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  }
});

test('screenshots at 390 and 1280 px, light and dark', { skip: !process.env.SHOTS || firefox }, async () => {
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      for (const [width, height, mobile] of [[390, 844, true], [1280, 800, false]]) {
        await page.setViewport({ width, height, isMobile: mobile, hasTouch: mobile });
        await go(`${hole}/1/`);
        await page.screenshot({ path: path.join(process.env.SHOTS, `gateway-${width}-${scheme}.png`) });
      }
    }
  } finally {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    await page.setViewport({ width: 900, height: 620 });
  }
});

test('axe-core finds no violation on the start, menu, search, text and error pages', async () => {
  const pages = [`${gateway}/`, `${hole}/1/`, `${hole}/7/cgi-bin/find`,
    `${hole}/0/readme.txt`, `${gateway}/-/nothing`];
  const found = [];
  for (const url of pages) {
    await go(url);
    // Evaluated by the driver, which the pages' policy does not govern.
    await page.evaluate(axeSource);
    const violations = await page.evaluate(async () =>
      (await window.axe.run(document)).violations.map((v) =>
        `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
    for (const v of violations) found.push(`${url}: ${v}`);
  }
  assert.deepEqual(found, []);
});

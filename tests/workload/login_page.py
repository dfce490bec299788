#!/usr/bin/python3
"""Drives zyld's login page in headless Chromium.

Arguments: page URL, base64 SHA-256 of the server key's SubjectPublicKeyInfo
(the one key Chromium is told to trust), a profile directory, user name and
password. Prints "PAGE OK" once the form rendered, then the text the browser
shows after the form was submitted. Exit status 77: Chromium did not start.
"""
import sys

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait


def main():
    url, spki, profile, user, password = sys.argv[1:6]
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile, "--ignore-certificate-errors-spki-list=" + spki):
        opts.add_argument(arg)
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    except WebDriverException as e:
        print("chromium did not start:", e.msg)
        return 77
    try:
        driver.set_page_load_timeout(60)
        driver.get(url)
        form = driver.find_element(By.ID, "login")
        servers = [o.text for o in Select(driver.find_element(By.ID, "source")).options]
        if "Zylvanta" not in driver.title or not any(s.startswith("east ") for s in servers):
            print("page did not render:", driver.title, servers)
            return 1
        print("PAGE OK")
        driver.find_element(By.ID, "username").send_keys(user)
        driver.find_element(By.ID, "password").send_keys(password)
        Select(driver.find_element(By.ID, "main_option")).select_by_value("VNC")
        Select(driver.find_element(By.ID, "vnc_option")).select_by_value("VNCLIST")
        driver.find_element(By.ID, "submit").click()
        WebDriverWait(driver, 60).until(expected_conditions.staleness_of(form))
        WebDriverWait(driver, 60).until(
            lambda d: "session :2" in d.find_element(By.TAG_NAME, "body").text)
        print(driver.find_element(By.TAG_NAME, "body").text)
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())

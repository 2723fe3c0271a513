"""Seeded fits, refinements and lone discretizers give exactly the results recorded for them."""

import json

import pytest

import recorded_fits


@pytest.fixture(scope="module")
def recorded():
    with open(recorded_fits.RECORD_PATH) as f:
        return json.load(f)


@pytest.mark.parametrize("case", recorded_fits.CASES, ids=[c[0] for c in recorded_fits.CASES])
def test_model_results_are_the_recorded_ones(case, recorded):
    assert recorded_fits._digest(recorded_fits.run_case(case)) == recorded[case[0]]


@pytest.mark.parametrize("case", recorded_fits.DISCRETIZER_CASES,
                         ids=[c[0] for c in recorded_fits.DISCRETIZER_CASES])
def test_discretizer_results_are_the_recorded_ones(case, recorded):
    assert recorded_fits._digest(recorded_fits.run_discretizer_case(case)) == recorded[case[0]]

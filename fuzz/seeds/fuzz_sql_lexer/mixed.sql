select a /* b /* c */ d */ from t where x = E'it\'s' and y = $f$ ; $f$ -- end
;